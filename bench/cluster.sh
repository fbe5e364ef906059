#!/usr/bin/env bash
# Relays that share a room through Redis: bench/cluster.sh <build-dir>
#
# Delivered records per second and the round trip of one record through one relay,
# and through the first relay of a cluster of 2 and of 3 (sketchpad-relay --cluster on
# a redis-server started here). The driver's peers all talk to the first relay; the
# others read the same stream, as relays with peers of their own would. Every run is
# checked by loadgen: a lost, doubled or reordered record fails it.
#
# Environment: BENCH_RUNS (default 5) runs of each measurement.
set -euo pipefail

build=${1:?usage: bench/cluster.sh <build-dir>}
relay_bin=$build/app/sketchpad-relay
# Every load comes from 127.0.0.1, so each relay is started with --max-per-address 0.
loadgen=$build/bench/loadgen
runs=${BENCH_RUNS:-5}
records=2000000
receivers=10
for binary in "$relay_bin" "$loadgen"; do
    [ -x "$binary" ] || { echo "cluster bench: $binary is missing; build first" >&2; exit 1; }
done
redis_bin=$(command -v redis-server || true)
[ -n "$redis_bin" ] || { echo "cluster bench: redis-server is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

start_redis "cluster bench"

# relays N ROOM: starts N relays (N=1 without a cluster) and sets first_port and relay_pids.
relays() {
    local count=$1 room=$2 i err p line
    relay_pids=()
    for i in $(seq "$count"); do
        err=$work/relay.$room.$i.err
        if [ "$count" -eq 1 ]; then
            "$relay_bin" --listen 127.0.0.1 --port 0 --max-per-address 0 2>"$err" &
        else
            "$relay_bin" --listen 127.0.0.1 --port 0 --max-per-address 0 --cluster "redis://127.0.0.1:$redis_port/$room" 2>"$err" &
        fi
        p=$!
        started+=("$p")
        relay_pids+=("$p")
        line=$(wait_for_line "$err" 'listening on' "$p")
        if [ "$i" -eq 1 ]; then
            first_port=${line##*:}
        fi
    done
}

echo "== relays sharing a room through Redis: $runs runs each, $(nproc) cores"
echo "   load before start: $(cut -d' ' -f1-3 /proc/loadavg)"
sizes=(1 2 3)
for run in $(seq "$runs"); do
    for size in "${sizes[@]}"; do
        relays "$size" "bench-$run-$size"
        if ! line=$(timeout 180 "$loadgen" throughput --port "$first_port" --receivers "$receivers" --senders 1 \
            --records "$records" --batch 1024 --echo 2>"$work/loadgen.err"); then
            cat "$work/loadgen.err" >&2
            echo "cluster bench: FAILED: throughput through $size relay(s)" >&2
            exit 1
        fi
        field delivered_per_s "$line" >>"$work/tp.$size"
        if ! line=$(timeout 60 "$loadgen" ping --port "$first_port" --echo --idle 0 --pings 2000 2>"$work/loadgen.err"); then
            cat "$work/loadgen.err" >&2
            echo "cluster bench: FAILED: ping through $size relay(s)" >&2
            exit 1
        fi
        field p50_us "$line" >>"$work/p50.$size"
        field p99_us "$line" >>"$work/p99.$size"
        for p in "${relay_pids[@]}"; do
            stop_pid "$p"
        done
    done
    echo "   run $run of $runs done"
done

printf '\n%-34s %16s %12s %12s %14s %14s\n' "" "delivered/s" "p50 (us)" "p99 (us)" "p50 added" "p99 added"
base50=$(median "$work/p50.1")
base99=$(median "$work/p99.1")
for size in "${sizes[@]}"; do
    case $size in
        1) what="one relay" ;;
        *) what="cluster of $size relays" ;;
    esac
    p50=$(median "$work/p50.$size")
    p99=$(median "$work/p99.$size")
    printf '%-34s %16.0f %12.1f %12.1f %14.1f %14.1f\n' "$what" "$(median "$work/tp.$size")" "$p50" "$p99" \
        "$(awk -v a="$p50" -v b="$base50" 'BEGIN { print a - b }')" "$(awk -v a="$p99" -v b="$base99" 'BEGIN { print a - b }')"
done
echo "($receivers receivers and 1 sender at the first relay, $records records in 1024-record writes; round trip:"
echo " ping-pong between two clients of the first relay; medians of $runs runs; 'added' is against one relay)"
