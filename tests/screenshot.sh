#!/bin/sh
# Takes a screenshot of the test's X display (ImageMagick's import):
#   screenshot.sh PNG PPM [GEOMETRY]
# PNG is the picture to keep, cut to GEOMETRY (WxH+X+Y) when one is given;
# PPM is the whole screen in a form a test reads pixels from. Both appear
# under their names only when complete, the PPM last, so a test that waits
# for the PPM finds both whole. A Windows test under Wine runs this as a Unix
# program (Wine starts ELF programs such as /bin/sh directly).
set -eu
png=$1
ppm=$2
geometry=${3:-}

import -window root "png:$ppm.screen.tmp"
if [ -n "$geometry" ]; then
    convert "$ppm.screen.tmp" -crop "$geometry" +repage "png:$png.tmp"
else
    cp "$ppm.screen.tmp" "$png.tmp"
fi
convert "$ppm.screen.tmp" "ppm:$ppm.tmp"
rm -f "$ppm.screen.tmp"
mv "$png.tmp" "$png"
mv "$ppm.tmp" "$ppm"
