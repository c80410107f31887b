#!/usr/bin/perl
# Makes a Windows icon file of 16-colour images from XPM pictures:
#   xpm2ico.pl OUT.ico IN.xpm [IN.xpm ...]
# Every colour of a picture must be one of the 16 standard colours (the VGA
# palette every version of Windows has); "None" is transparent. ImageMagick
# writes 16-colour icons too, but drops the transparency mask when it does, so
# the corners of a round icon would show black.
use strict;
use warnings;

my @palette = (
    '000000', '800000', '008000', '808000', '000080', '800080', '008080', 'C0C0C0',
    '808080', 'FF0000', '00FF00', 'FFFF00', '0000FF', 'FF00FF', '00FFFF', 'FFFFFF',
);
my %palette_index = map { $palette[$_] => $_ } 0 .. $#palette;

die "usage: xpm2ico.pl OUT.ico IN.xpm...\n" unless @ARGV >= 2;
my ($out, @inputs) = @ARGV;

# Reads an XPM: returns width, height and rows of palette indices, -1 where
# the picture is transparent.
sub read_xpm {
    my ($path) = @_;
    open my $fh, '<', $path or die "$path: $!\n";
    local $/;
    my $text = <$fh>;
    close $fh;
    $text =~ s{/\*.*?\*/}{}gs;
    my @strings = $text =~ /"((?:[^"\\]|\\.)*)"/g;
    my ($width, $height, $ncolours, $cpp) = split ' ', shift @strings;
    die "$path: not a picture\n" unless $width && $height && $ncolours && $cpp;
    my %colour;
    for (1 .. $ncolours) {
        my $line = shift @strings;
        my $key = substr($line, 0, $cpp);
        my ($value) = substr($line, $cpp) =~ /\bc\s+(\S+)/
            or die "$path: colour '$key' has no c value\n";
        if (lc $value eq 'none') {
            $colour{$key} = -1;
        } else {
            my $rgb = uc $value;
            $rgb =~ s/^#//;
            die "$path: colour $value is not one of the 16 standard colours\n"
                unless exists $palette_index{$rgb};
            $colour{$key} = $palette_index{$rgb};
        }
    }
    die "$path: expected $height rows\n" unless @strings >= $height;
    my @rows;
    for my $y (0 .. $height - 1) {
        my $line = $strings[$y];
        die "$path: row $y is not $width pixels wide\n" unless length($line) == $width * $cpp;
        push @rows, [map {
            my $key = substr($line, $_ * $cpp, $cpp);
            die "$path: row $y uses an undeclared colour '$key'\n" unless exists $colour{$key};
            $colour{$key}
        } 0 .. $width - 1];
    }
    return ($width, $height, \@rows);
}

# One image: BITMAPINFOHEADER (its height counts the colour and the mask
# bitmap together), the palette, the 4-bit colour rows and the 1-bit mask
# rows, both bottom-up with each row padded to 4 bytes.
sub icon_image {
    my ($width, $height, $rows) = @_;
    my $xor_stride = int(($width * 4 + 31) / 32) * 4;
    my $and_stride = int(($width + 31) / 32) * 4;
    my ($xor, $and) = ('', '');
    for my $y (reverse 0 .. $height - 1) {
        my @pixels = @{$rows->[$y]};
        my ($colour_bits, $mask_bits) = ('', '');
        for my $p (@pixels) {
            $colour_bits .= sprintf('%04b', $p < 0 ? 0 : $p);
            $mask_bits .= $p < 0 ? '1' : '0';
        }
        $xor .= pack('B*', $colour_bits) . "\0" x ($xor_stride - int(($width * 4 + 7) / 8));
        $and .= pack('B*', $mask_bits) . "\0" x ($and_stride - int(($width + 7) / 8));
    }
    my $header = pack('VVVvvVVVVVV', 40, $width, 2 * $height, 1, 4, 0, length($xor) + length($and), 0, 0, 16, 0);
    my $colours = join '', map { pack('CCCC', hex(substr($_, 4, 2)), hex(substr($_, 2, 2)), hex(substr($_, 0, 2)), 0) } @palette;
    return $header . $colours . $xor . $and;
}

my @images;
for my $path (@inputs) {
    my ($width, $height, $rows) = read_xpm($path);
    die "$path: an icon is at most 256 pixels square\n" if $width > 256 || $height > 256;
    push @images, [$width, $height, icon_image($width, $height, $rows)];
}

my $directory = pack('vvv', 0, 1, scalar @images);
my $offset = 6 + 16 * @images;
my $data = '';
for my $image (@images) {
    my ($width, $height, $bytes) = @$image;
    $directory .= pack('CCCCvvVV', $width % 256, $height % 256, 16, 0, 1, 4, length($bytes), $offset);
    $offset += length($bytes);
    $data .= $bytes;
}

open my $fh, '>:raw', "$out.tmp" or die "$out.tmp: $!\n";
print $fh $directory, $data;
close $fh or die "$out.tmp: $!\n";
rename "$out.tmp", $out or die "$out: $!\n";
