#!/usr/bin/env bash
# Builds the benchmarks (preset bench: Release, benchmarks on) and runs them
# inside a private network namespace with only loopback up, beside a private
# chronyd on 127.0.0.1 (never touching this machine's clock), printing each
# one's figures and at the end one line per figure with its ratio.
#   bench/run.sh [NAME...]            build, then run all (or the named) parts
#   bench/run.sh --bin DIR [NAME...]  run the benchmarks already built in DIR
#                                     (an older tree, say) without building
# Parts: pure nts nts_latency declined_read close latency waiting accuracy
#        descriptors drain allocs process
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
. "$top/scripts/private-chronyd.sh"
start_private_chronyd bench/run.sh --nts

parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then
    parts=(pure nts nts_latency declined_read close latency waiting accuracy descriptors drain allocs process)
fi
figures=$(mktemp /tmp/velnar-bench-XXXXXX)
trap 'stop_private_chronyd; rm -f "$figures" "$figures".csv' EXIT

# No program started here may set the clock: ntpdig could, if asked.
no_clock() { setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$@"; }

run_figures() { "$bin/bench_figures" "$@" | tee -a "$figures"; }

# ntp-query as a whole process, beside a raw one-request C client started the
# same way (raw_query, built with the benchmarks) and beside ntpdig. Wall
# time: ntp-query and the raw client in turns (bench_figures wall), since a
# shared virtual machine's speed drifts from one block of runs to the next;
# ntpdig, forty times slower, through hyperfine. Peak resident memory: the
# median of runs.
process() {
    local query="$bin/ntp-query" raw="$bin/raw_query" dig
    dig=$(command -v ntpdig || true)
    if [ ! -x "$query" ] || [ ! -x "$raw" ] || [ -z "$dig" ] || ! command -v hyperfine >/dev/null; then
        echo "FIGURE process: needs $query, $raw, ntpdig and hyperfine (make bench installs them)" | tee -a "$figures"
        return
    fi
    local q_ms r_ms d_ms q_kib d_kib
    read -r q_ms r_ms < <(no_clock "$bin/bench_figures" wall 400 "$query" 127.0.0.1 -- "$raw" 127.0.0.1)
    echo "ntp-query and raw_query in turns, 400 runs each: median $q_ms ms and $r_ms ms"
    no_clock hyperfine -N --style basic --warmup 10 --runs 100 --export-csv "$figures.csv" \
        "$query 127.0.0.1" "$dig 127.0.0.1"
    d_ms=$(awk -F, 'NR == 3 { printf "%.3f", $4 * 1000 }' "$figures.csv")
    local q_hf
    q_hf=$(awk -F, 'NR == 2 { printf "%.3f", $4 * 1000 }' "$figures.csv")
    read -r q_kib _ < <(no_clock "$bin/bench_figures" rss 20 "$query" 127.0.0.1)
    read -r d_kib _ < <(no_clock "$bin/bench_figures" rss 20 "$dig" 127.0.0.1)
    awk -v q="$q_ms" -v r="$r_ms" -v qh="$q_hf" -v d="$d_ms" -v qk="$q_kib" -v dk="$d_kib" 'BEGIN {
        c = q / r; t = d / qh; m = qk / dk
        printf "FIGURE process: ntp-query/raw C client time %.2f/%.2f ms = %.2f (goal <= 1.30), ntpdig/ntp-query time %.2f/%.2f ms = %.1fx (goal >= 25x), peak memory ntp-query/ntpdig %d/%d KiB = 1/%.1f (goal <= 1/5): %s\n",
            q, r, c, d, qh, t, qk, dk, dk / qk, (c <= 1.3 && t >= 25 && m <= 0.2) ? "met" : "NOT met"
    }' | tee -a "$figures"
}

for part in "${parts[@]}"; do
    echo "=== $part"
    case "$part" in
        pure) "$bin/bench_pure" --benchmark_min_time=0.2 ;;
        nts) [ -x "$bin/bench_nts" ] && "$bin/bench_nts" --benchmark_min_time=0.2 ;;
        declined_read | close) "$bin/bench_$part" ;;
        latency)
            # The goal is measured with chronyd and both clients on one core
            # (see bench_figures.cpp); the spread over both cores follows.
            taskset -pc 0 "$chronyd_pid" >/dev/null
            taskset -c 0 "$bin/bench_figures" latency 1000 pinned | tee -a "$figures"
            taskset -pc "0-$(($(nproc) - 1))" "$chronyd_pid" >/dev/null
            run_figures latency 1000
            ;;
        nts_latency)
            # As latency: the goal on one core, then the spread over both.
            taskset -pc 0 "$chronyd_pid" >/dev/null
            taskset -c 0 "$bin/bench_figures" nts 400 "$chronyd_ca" pinned | tee -a "$figures"
            taskset -pc "0-$(($(nproc) - 1))" "$chronyd_pid" >/dev/null
            run_figures nts 400 "$chronyd_ca"
            ;;
        waiting | accuracy | descriptors | drain | allocs) run_figures "$part" ;;
        process) process ;;
        *) echo "bench/run.sh: no part named $part" >&2; exit 2 ;;
    esac
done

echo
echo "=== figures ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r))"
grep '^FIGURE' "$figures" | sed 's/^FIGURE //' || true
