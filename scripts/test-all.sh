#!/usr/bin/env bash
# Builds every configuration and runs every suite: native, native under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under
# ThreadSanitizer, and the Windows x86_64 build under wine64. The i686 build
# is built (wine64 cannot run it). `make package` is run too, so the Debian
# package and the Windows zip are made and checked (the native suites test
# the package itself: lintian, dpkg -i and -r). Ends with the test counts of
# each run.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build_presets=(linux linux-asan linux-tsan win64 win32)
test_presets=(linux linux-asan linux-tsan win64)
jobs=${VELNAR_TEST_JOBS:-$(nproc)}

for p in "${build_presets[@]}"; do
    echo "=== build $p"
    cmake --preset "$p" >/dev/null || exit 1
    cmake --build --preset "$p" || exit 1
done

failed=()
echo "=== package"
if scripts/package.sh >build/package.log 2>&1; then
    package_result="Debian package and Windows zip made and checked"
else
    cat build/package.log
    package_result="FAILED (build/package.log)"
    failed+=(package)
fi

for p in "${test_presets[@]}"; do
    echo "=== test $p"
    rm -rf "build/$p/test-logs"
    ctest --preset "$p" -j "$jobs" || failed+=("$p")
done

echo
echo "=== test counts"
for p in "${test_presets[@]}"; do
    total=0 passed=0 skipped=0 suites=0
    for log in build/"$p"/test-logs/*.log; do
        [ -f "$log" ] || continue
        suites=$((suites + 1))
        n=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -n 1)
        k=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
        z=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?,.*/\1/p' "$log" | tail -n 1)
        total=$((total + ${n:-0}))
        passed=$((passed + ${k:-0}))
        skipped=$((skipped + ${z:-0}))
    done
    printf '%-11s %3d executables, %5d tests run, %5d passed, %3d skipped\n' \
        "$p" "$suites" "$total" "$passed" "$skipped"
done

printf '%-11s %s\n' package "$package_result"

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all suites passed"
