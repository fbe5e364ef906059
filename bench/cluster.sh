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

bench_name="cluster bench"
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs "$relay_bin" "$loadgen"
start_redis

# relays N ROOM: starts N relays (N=1 without a cluster) and sets first_port and relay_pids.
relays() {
    local count=$1 room=$2 i
    local -a cluster=()
    [ "$count" -eq 1 ] || cluster=(--cluster "redis://127.0.0.1:$redis_port/$room")
    relay_pids=()
    for i in $(seq "$count"); do
        start_server "$work/relay.$room.$i.err" 'listening on' \
            "$relay_bin" --listen 127.0.0.1 --port 0 --max-per-address 0 "${cluster[@]}"
        relay_pids+=("$server_pid")
        if [ "$i" -eq 1 ]; then
            first_port=${server_line##*:}
        fi
    done
}

echo "== relays sharing a room through Redis: $runs runs each, $(nproc) cores"
echo "   load before start: $(cut -d' ' -f1-3 /proc/loadavg)"
sizes=(1 2 3)
for run in $(seq "$runs"); do
    for size in "${sizes[@]}"; do
        relays "$size" "bench-$run-$size"
        result_line 180 "throughput through $size relay(s)" "$loadgen" throughput --port "$first_port" \
            --receivers "$receivers" --senders 1 --records "$records" --batch 1024 --echo
        field delivered_per_s "$line" >>"$work/tp.$size"
        result_line 60 "ping through $size relay(s)" "$loadgen" ping --port "$first_port" --echo --idle 0 --pings 2000
        field p50_us "$line" >>"$work/p50.$size"
        field p99_us "$line" >>"$work/p99.$size"
        stop_relays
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
