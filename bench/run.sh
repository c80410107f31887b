#!/usr/bin/env bash
# Builds the benchmarks (preset bench: Release, benchmarks on) and runs each
# inside a private network namespace with only loopback up, printing its
# figures.
#   bench/run.sh [NAME...]            build, then run all (or the named) benchmarks
#   bench/run.sh --bin DIR [NAME...]  run the benchmarks already built in DIR
#                                     (an older tree, say) without building
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bench/bin"
build=1
if [ "${1:-}" = --bin ]; then
    bin=$(cd "$2" && pwd)
    build=0
    shift 2
fi

if [ "${VELNAR_BENCH_IN_NETNS:-}" != 1 ]; then
    if [ "$build" = 1 ]; then
        cmake --preset bench >/dev/null
        cmake --build --preset bench -j2
    fi
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net env VELNAR_BENCH_IN_NETNS=1 "$0" --bin "$bin" "$@"
    else
        exec unshare --map-root-user --net env VELNAR_BENCH_IN_NETNS=1 "$0" --bin "$bin" "$@"
    fi
fi

# Inside the private namespace: only loopback, nobody else's traffic.
ip link set lo up
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for program in "$bin"/bench_*; do
        [ -x "$program" ] && names+=("$(basename "$program")")
    done
fi
for name in "${names[@]}"; do
    echo "=== $name"
    "$bin/$name"
done
