#!/usr/bin/env bash
# A building of rooms: bench/rooms.sh <build-dir>
#
# One sketchpad-relay holding ROOMS rooms of 10 participants, one drawing in each at a
# person's pace, half of each room by TCP (an address of its own, --room-at) and half by
# WebSocket (/r/NAME/ws), against one room of 10 alone on a fresh relay, run after run, so
# that the noise of a shared machine falls on both alike. loadgen checks every record at
# every participant: a record lost, doubled, reordered or from another room fails the run.
# Then the isolation of rooms: a person's latency in room B alone, while room A is
# flooded on the same relay (flooders at full speed, many readers, loadgen throughput),
# and while room A is flooded on a second relay process of the same machine (what
# isolation by process would give on these cores), alternating. Then
# what idle rooms cost: the relay's memory with ROOMS rooms each holding one silent
# participant, with the same rooms live and empty, and (with FULL=1, since the relay
# keeps an empty room 60 s) once it has dropped them; and its CPU while they sit idle.
# The building is measured at a person's pace (10 records/s in each room) and at a fifth
# of it. Nothing here asserts a time; the figures are printed next to their targets.
#
# Environment: ROOMS (default 1000), BENCH_RUNS (default 3) runs of each comparison,
# FULL=1 to wait out the grace for the unloaded rooms' memory (a minute more), ROOMS_BENCH (any
# of building, isolation, idle; default all three) to run some of them alone.
set -euo pipefail

build=${1:?usage: bench/rooms.sh <build-dir>}
relay_bin=$build/app/sketchpad-relay
loadgen=$build/bench/loadgen
rooms=${ROOMS:-1000}
runs=${BENCH_RUNS:-3}
full=${FULL:-0}
measures=${ROOMS_BENCH:-building isolation idle}
participants=10
drawers=1
rate=10
# The same building at a fifth of the pace: where the relay still has a core to spare on
# a shared machine.
light_rate=2
mid_rate=5
seconds=5
# Room B's person draws faster, for enough samples in a p99 of a few seconds.
quiet_rate=50
flood_senders=4
flood_readers=50
# Every load comes from loopback, so the relay runs with --max-per-address 0; its hard
# descriptor limit must hold the building's participants.
hard_limit=20000
# Each kind of room on addresses of its own, every one of them loopback without set-up.
building_base=127.1
idle_base=127.2
quiet_address=127.3.0.1
flood_address=127.4.0.1
# The targets: the building's p99 at most ratio_target times one room's alone; an idle
# live room at most idle_target_kib; a flood moves room B's p99 by less than flood_target_ms.
ratio_target=2
idle_target_kib=16
flood_target_ms=1

bench_name="rooms bench"
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs "$relay_bin" "$loadgen"
allow_descriptors "$hard_limit"
also_show=("$work/relay.err")

# address BASE N: the Nth address from BASE.0.1, as loadgen's --tcp-base counts.
address() {
    local n=$(($2 + 1))
    echo "$1.$((n / 256)).$((n % 256))"
}

# relay ARGS...: a fresh relay with a web port and the rooms ARGS give; sets pid, port, web.
relay() {
    start_server "$work/relay.err" 'listening on' with_soft_limit "$(ulimit -Hn)" \
        "$relay_bin" --port 0 --max-per-address 0 --web 127.0.0.1:0 "$@"
    pid=$server_pid
    port=${server_line##*:}
    web=$(web_port "$work/relay.err" "$pid")
}

# room_args BASE COUNT PREFIX: --room-at for COUNT rooms PREFIX0... from BASE.0.1.
room_args() {
    local i
    for ((i = 0; i < $2; i++)); do
        printf -- '--room-at\n%s=%s%d\n' "$(address "$1" "$i")" "$3" "$i"
    done
}

# measure NAME LOADGEN-ARGS...: one run of loadgen rooms against the relay just started;
# appends its figures to $work/NAME.*.
measure() {
    local name=$1 line f
    shift
    result_line 300 "$name" "$loadgen" rooms --port "$port" --web-port "$web" --server-pid "$pid" \
        --participants "$participants" --drawers "$drawers" --timeout 240 "$@"
    for f in p50_us p99_us room_p99_worst_us tcp_p99_us web_p99_us relay_cpu_pct relay_rss_mib join_s loadgen_cpu_pct; do
        field "$f" "$line" >>"$work/$name.$f"
    done
}

ms() {
    awk -v v="$(median "$1")" 'BEGIN { printf "%.2f", v / 1000 }'
}

# wants NAME: whether ROOMS_BENCH asks for it.
wants() {
    [[ " $measures " == *" $1 "* ]]
}

building_part() {
    local run kind order
    echo "== $rooms rooms x $participants participants (half TCP, half WebSocket), $drawers drawing $rate, $mid_rate and"
    echo "   $light_rate records/s in each, for $seconds s after 1 s of warm-up, against one room of $participants alone;"
    echo "   $runs runs each, $(nproc) cores; load before start: $(cut -d' ' -f1-3 /proc/loadavg)"
    mapfile -t building_rooms < <(room_args "$building_base" "$rooms" room-)
    for run in $(seq "$runs"); do
        if [ $((run % 2)) = 1 ]; then order=(building mid light alone); else order=(alone light mid building); fi
        for kind in "${order[@]}"; do
            case $kind in
                alone) relay "${building_rooms[@]:0:2}" ;;
                *) relay "${building_rooms[@]}" ;;
            esac
            case $kind in
                building) measure building --rooms "$rooms" --rate "$rate" --seconds "$seconds" --tcp-base "$building_base.0.1" ;;
                mid) measure mid --rooms "$rooms" --rate "$mid_rate" --seconds "$seconds" --tcp-base "$building_base.0.1" ;;
                light) measure light --rooms "$rooms" --rate "$light_rate" --seconds "$seconds" --tcp-base "$building_base.0.1" ;;
                alone) measure alone --rooms 1 --rate "$rate" --seconds "$seconds" --tcp-base "$building_base.0.1" ;;
            esac
            stop_pid "$pid"
        done
        echo "   run $run of $runs done"
    done
}

# flood HOST PORT: room A flooded on the relay at HOST:PORT, in the background; sets flooder.
flood() {
    "$loadgen" throughput --host "$1" --port "$2" --senders "$flood_senders" \
        --receivers "$flood_readers" --records 2000000000 --echo --timeout 600 \
        >/dev/null 2>"$work/flood.err" &
    flooder=$!
    started+=("$flooder")
    sleep 1
    kill -0 "$flooder" 2>/dev/null || { cat "$work/flood.err" >&2; echo "rooms bench: FAILED: the flood" >&2; exit 1; }
}

isolation_part() {
    local run kind order flooder other
    echo "== room B's person ($participants participants, 1 drawing $quiet_rate records/s) alone, while room A is flooded"
    echo "   by $flood_senders senders at full speed to $flood_readers readers on the same relay, and while room A is"
    echo "   flooded so on a second relay process; in turn, $runs runs each; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for run in $(seq "$runs"); do
        take_turns "$run" quiet flooded apart
        for kind in "${order[@]}"; do
            other=""
            flooder=""
            if [ "$kind" = apart ]; then
                relay --room-at "$flood_address=flood"
                other=$pid
                flood "$flood_address" "$port"
            fi
            relay --room-at "$quiet_address=quiet-0" --room-at "$flood_address=flood"
            if [ "$kind" = flooded ]; then
                flood "$flood_address" "$port"
            fi
            measure "$kind" --rooms 1 --rate "$quiet_rate" --seconds "$seconds" --prefix quiet- --tcp-base "$quiet_address"
            if [ -n "$flooder" ]; then
                kill -0 "$flooder" 2>/dev/null || { cat "$work/flood.err" >&2; echo "rooms bench: FAILED: the flood ended early" >&2; exit 1; }
                stop_pid "$flooder"
            fi
            stop_pid "$pid"
            if [ -n "$other" ]; then
                stop_pid "$other"
            fi
        done
    done
}

idle_part() {
    local unload=() line
    echo "== $rooms idle rooms: one silent participant each, then none"
    mapfile -t idle_rooms < <(room_args "$idle_base" "$rooms" idle-)
    relay "${idle_rooms[@]}"
    if [ "$full" = 1 ]; then
        unload=(--unload)
    fi
    result_line 300 "idle rooms" "$loadgen" roomidle --port "$port" --web-port "$web" --server-pid "$pid" \
        --rooms "$rooms" --tcp-base "$idle_base.0.1" "${unload[@]}"
    idle=$line
    stop_pid "$pid"
}

per_room() {
    local v
    v=$(field "$1" "$idle")
    awk -v v="$v" 'BEGIN { if (v < 0) print "not measured (FULL=1)"; else printf "%.1f KiB", v / 1024 }'
}

# ratio NAME: NAME's p99 against one room alone.
ratio() {
    awk -v b="$(median "$work/$1.p99_us")" -v a="$(median "$work/alone.p99_us")" 'BEGIN { printf "%.2fx", b / a }'
}

# moved NAME: how far NAME moved room B's p99 from room B alone.
moved() {
    awk -v f="$(median "$work/$1.p99_us")" -v q="$(median "$work/quiet.p99_us")" 'BEGIN { printf "%+.2f ms", (f - q) / 1000 }'
}

start_time=$(date +%s)
if wants building; then building_part; fi
if wants isolation; then isolation_part; fi
if wants idle; then idle_part; fi

printf '\n%-40s %8s %8s %11s %8s %8s %9s %9s %7s %9s\n' "" "p50" "p99" "worst room" "TCP p99" "WS p99" "relay CPU" \
    "relay RSS" "join" "driver"
printf '%-40s %8s %8s %11s %8s %8s %9s %9s %7s %9s\n' "" "(ms)" "(ms)" "p99 (ms)" "(ms)" "(ms)" "(%)" "(MiB)" "(s)" "CPU (%)"
for name in building mid light alone quiet flooded apart; do
    [ -s "$work/$name.p99_us" ] || continue
    case $name in
        building) what="$rooms rooms x $participants" ;;
        mid) what="  the same at $mid_rate records/s" ;;
        light) what="  the same at $light_rate records/s" ;;
        alone) what="one room of $participants alone" ;;
        quiet) what="room B alone ($quiet_rate records/s)" ;;
        flooded) what="room B, room A flooded on its relay" ;;
        apart) what="room B, room A flooded on another relay" ;;
    esac
    printf '%-40s %8s %8s %11s %8s %8s %9.0f %9.1f %7.2f %9.0f\n' "$what" "$(ms "$work/$name.p50_us")" \
        "$(ms "$work/$name.p99_us")" "$(ms "$work/$name.room_p99_worst_us")" "$(ms "$work/$name.tcp_p99_us")" \
        "$(ms "$work/$name.web_p99_us")" "$(median "$work/$name.relay_cpu_pct")" \
        "$(median "$work/$name.relay_rss_mib")" "$(median "$work/$name.join_s")" "$(median "$work/$name.loadgen_cpu_pct")"
done
echo
if wants building; then
    echo "  building p99 vs one room alone: $(ratio building) (target <= ${ratio_target}x)"
    echo "    at $mid_rate records/s: $(ratio mid); at $light_rate records/s: $(ratio light)"
fi
if wants isolation; then
    echo "  room B p99 moved by a flood on its relay: $(moved flooded) (target < $flood_target_ms ms)"
    echo "    by a flood on another relay of this machine: $(moved apart)"
fi
if wants idle; then
    echo "  relay RSS with no named room: $(field rss_before_mib "$idle") MiB; CPU while $rooms rooms sit idle: $(field idle_cpu_pct "$idle") %"
    echo "  a room with one silent participant: $(per_room occupied_bytes_per_room) (the connection included)"
    echo "  a live room nobody is in:           $(per_room live_empty_bytes_per_room) (target <= $idle_target_kib KiB)"
    echo "  an unloaded room, after the grace:  $(per_room unloaded_bytes_per_room) (target 0)"
fi
echo "(latency: from a drawer's send to the read at every participant of its room, drawers' own echoes included,"
echo " after the warm-up; p50/p99 pooled over the rooms, worst room: the largest of the rooms' p99; medians of $runs"
echo " runs. Relay CPU: % of one core while drawing (room B's relay); driver CPU: loadgen's, one thread reading for"
echo " every participant. Memory per room: (RSS then - RSS with no named room) / $rooms, as the system counts it."
echo " Load after: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "rooms bench took $(( $(date +%s) - start_time )) s"
