#!/usr/bin/env bash
# `make package`: builds the Linux and both Windows configurations (what is
# built already is not built again), then makes in build/packages/
#   velnar-ntp_VERSION_ARCH.deb    CPack, from the Linux build's install rules:
#                                  libraries, headers, CMake package, pkg-config
#                                  file, ntp-query, velnar-demo, man pages,
#                                  bash completion
#   velnar-VERSION-windows.zip     x86_64\ and i686\ each with velnar-demo.exe
#                                  and ntp-query.exe (stripped), and README.txt
# and checks that the zip holds those files, each built for its machine.
# The version is CMake's project version, read from the Linux build.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

for p in linux win64 win32; do
    echo "=== build $p"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux/CMakeCache.txt)
[ -n "$version" ] || { echo "package.sh: no project version in build/linux" >&2; exit 1; }
out=build/packages
rm -rf "$out"
mkdir -p "$out"

echo "=== Debian package"
cpack --config build/linux/CPackConfig.cmake -G DEB -B "$top/$out/cpack" >/dev/null
mv "$out"/cpack/*.deb "$out"/
rm -rf "$out/cpack"

echo "=== Windows zip"
name=velnar-$version-windows
stage=$out/stage
mkdir -p "$stage/$name"
for build in x86_64:win64 i686:win32; do
    arch=${build%%:*}
    preset=${build#*:}
    cmake --install "build/$preset" --component programs --strip --prefix "$top/$stage/$preset" >/dev/null
    mkdir -p "$stage/$name/$arch"
    cp "$stage/$preset/bin/velnar-demo.exe" "$stage/$preset/bin/ntp-query.exe" "$stage/$name/$arch/"
done
# Windows' line ends, for every editor there.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/windows-README.txt >"$stage/$name/README.txt"
(cd "$stage" && cmake -E tar cf "$top/$out/$name.zip" --format=zip "$name")
rm -rf "$stage"

# The zip as a user unpacks it.
check=$out/check
mkdir -p "$check"
(cd "$check" && cmake -E tar xf "$top/$out/$name.zip")
expected="$name/README.txt
$name/i686/ntp-query.exe
$name/i686/velnar-demo.exe
$name/x86_64/ntp-query.exe
$name/x86_64/velnar-demo.exe"
found=$(cd "$check" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$found" != "$expected" ]; then
    echo "package.sh: the zip holds"; echo "$found"; echo "instead of"; echo "$expected"
    exit 1
fi >&2
for build in x86_64:pei-x86-64 i686:pei-i386; do
    arch=${build%%:*}
    format=${build#*:}
    for exe in "$check/$name/$arch"/*.exe; do
        if ! x86_64-w64-mingw32-objdump -f "$exe" | grep -q "file format $format\$"; then
            echo "package.sh: $exe is not $format" >&2
            exit 1
        fi
    done
done
rm -rf "$check"

echo "=== packages"
ls -l "$out"
