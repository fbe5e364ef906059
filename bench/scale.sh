#!/usr/bin/env bash
# A room of ten thousand: bench/scale.sh <build-dir>
#
# 10,000 participants in one room, 20 of them drawing 200 records/s each, against
# sketchpad-relay and the plain epoll relay (loadgen plainrelay) in turn, run after run,
# so that the noise of a shared machine falls on both alike, and the same with 1,000;
# beside them the bare send floor (loadgen sendfloor: one pass of 8-byte sends over
# 1,000 and 10,000 idle loopback connections, no relay), once with nobody reading and
# once with a reader like loadgen scale's on the other core; then 1,000 WebSocket
# participants (sketchpad-relay --web; the plain relay has no WebSocket), 10,000
# participants spread over three sketchpad-relays sharing a room through one
# redis-server, and what 50 peers that stop reading leave in the kernel once cut during
# a flood, next to the plain relay, which never cuts. loadgen checks every record at
# every participant: a lost, doubled or reordered record, or participants that saw
# different orders, fail the run. Nothing here asserts a time; the figures are printed
# next to their targets.
#
# Environment: BENCH_RUNS (default 5) runs of each measurement.
set -euo pipefail

build=${1:?usage: bench/scale.sh <build-dir>}
relay_bin=$build/app/sketchpad-relay
# Every load comes from 127.0.0.1, so each relay is started with --max-per-address 0.
loadgen=$build/bench/loadgen
runs=${BENCH_RUNS:-5}
participants=10000
small_participants=1000
web_participants=1000
drawers=20
rate=200
seconds=3
# A relay is started as from a login session, with a soft descriptor limit of 1,024, and
# raises it itself; the hard limit must hold a descriptor for each participant, here and
# in the relay.
soft_limit=1024
hard_limit=20000
# sketchpad-relay is measured as it starts by default, sending on its room's thread, and
# with a send thread for each core (--send-threads), on a machine whose cores it shares
# with loadgen.
send_threads=$(nproc)
[ "$send_threads" -le 8 ] || send_threads=8
# The targets: a drawer's own record back within own_target_ms (p99); the last
# participant's latency through sketchpad-relay at most plain_ratio of the plain relay's
# and floor_ratio of the bare send floor's pass.
own_target_ms=2
plain_ratio=1.0
floor_ratio=1.2

bench_name="scale bench"
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs "$relay_bin" "$loadgen"
allow_descriptors "$hard_limit"
# The system's side, loopback only: loadgen joins in batches of 1,000 that must fit the
# relay's accept queue (it asks for SOMAXCONN, cut to net.core.somaxconn), and every
# participant takes an ephemeral port towards its relay.
somaxconn=$(cat /proc/sys/net/core/somaxconn)
read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
if [ "$somaxconn" -lt 1024 ]; then
    echo "scale bench: net.core.somaxconn is $somaxconn; joins need 1024 (sysctl -w net.core.somaxconn=4096)" >&2
    exit 1
fi
if [ $((port_high - port_low + 1)) -lt $((participants + 2000)) ]; then
    echo "scale bench: net.ipv4.ip_local_port_range ($port_low-$port_high) holds fewer ephemeral ports than" \
        "$participants participants need" >&2
    exit 1
fi

start_redis

# relays KIND COUNT [ROOM]: starts COUNT relays of KIND (sketchpad, web, plain) and sets
# ports (comma list: TCP ports, or web ports for KIND web) and pids (comma list).
relays() {
    local kind=$1 count=$2 room=${3:-} i err port
    local -a launch port_list=()
    relay_pids=()
    for i in $(seq "$count"); do
        err=$work/$kind.$i.err
        launch=(with_soft_limit "$soft_limit" "$relay_bin" --listen 127.0.0.1 --port 0 --max-per-address 0)
        case $kind in
            sketchpad) [ "$count" -eq 1 ] || launch+=(--cluster "redis://127.0.0.1:$redis_port/$room") ;;
            threads) launch+=(--send-threads "$send_threads") ;;
            web) launch+=(--web 127.0.0.1:0) ;;
            # It never raises its own limit.
            plain) launch=(with_soft_limit "$(ulimit -Hn)" "$loadgen" plainrelay --port 0 --lifetime 900) ;;
        esac
        start_server "$err" 'listening on' "${launch[@]}"
        relay_pids+=("$server_pid")
        port=${server_line##*:}
        if [ "$kind" = web ]; then
            port=$(web_port "$err" "$server_pid")
        fi
        port_list+=("$port")
    done
    ports=$(IFS=,; echo "${port_list[*]}")
    pids=$(IFS=,; echo "${relay_pids[*]}")
}

# scale NAME COUNT [--web]: one run of loadgen scale with COUNT participants against the
# relays just started; appends its figures to $work/NAME.*.
scale() {
    local name=$1 count=$2 line field_name
    shift 2
    result_line 300 "$count participants through $name" "$loadgen" scale --ports "$ports" --server-pid "$pids" \
        --participants "$count" --drawers "$drawers" --rate "$rate" --seconds "$seconds" --timeout 240 "$@"
    for field_name in own_p50_us own_p99_us first_p50_us first_p99_us last_p50_us last_p99_us relay_cpu_pct \
        relay_rss_mib join_s loadgen_cpu_pct; do
        field "$field_name" "$line" >>"$work/$name.$field_name"
    done
}

# ms FILE: the median of microseconds in FILE, in milliseconds.
ms() {
    awk -v v="$(median "$1")" 'BEGIN { printf "%.1f", v / 1000 }'
}

row() {
    local name=$1 what=$2
    printf '%-36s %8s %8s %10s %10s %9s %9s %9.0f %9.1f %8.1f %9.0f\n' "$what" "$(ms "$work/$name.own_p50_us")" \
        "$(ms "$work/$name.own_p99_us")" "$(ms "$work/$name.first_p50_us")" "$(ms "$work/$name.first_p99_us")" \
        "$(ms "$work/$name.last_p50_us")" "$(ms "$work/$name.last_p99_us")" "$(median "$work/$name.relay_cpu_pct")" \
        "$(median "$work/$name.relay_rss_mib")" "$(median "$work/$name.join_s")" "$(median "$work/$name.loadgen_cpu_pct")"
}

header() {
    printf '\n%-36s %8s %8s %10s %10s %9s %9s %9s %9s %8s %9s\n' "" "own p50" "own p99" "first p50" "first p99" \
        "last p50" "last p99" "relay CPU" "relay RSS" "join" "driver"
    printf '%-36s %8s %8s %10s %10s %9s %9s %9s %9s %8s %9s\n' "" "(ms)" "(ms)" "(ms)" "(ms)" "(ms)" "(ms)" "(%)" \
        "(MiB)" "(s)" "CPU (%)"
}

# floor N [--reading]: one run of the bare send floor over N connections; appends to
# $work/floor.N.* (floor_reading.N.* with a reader).
floor() {
    local n=$1 name=floor line
    shift
    [ "${1:-}" = --reading ] && name=floor_reading
    result_line 300 "the bare send floor over $n connections $*" "$loadgen" sendfloor --sockets "$n" "$@"
    field pass_p50_us "$line" >>"$work/$name.$n.pass_p50_us"
    field pass_p99_us "$line" >>"$work/$name.$n.pass_p99_us"
}

# versus NAME N WHAT: NAME's last participant against the plain relay's (plain_small at
# 1,000) and against the floor's pass over N connections, on a line saying WHAT.
versus() {
    local name=$1 n=$2 what=$3 plain=plain
    [ "$n" = "$small_participants" ] && plain=plain_small
    awk -v lp50="$(median "$work/$name.last_p50_us")" -v lp99="$(median "$work/$name.last_p99_us")" \
        -v pp50="$(median "$work/$plain.last_p50_us")" -v pp99="$(median "$work/$plain.last_p99_us")" \
        -v fp50="$(median "$work/floor.$n.pass_p50_us")" -v fp99="$(median "$work/floor.$n.pass_p99_us")" \
        -v rp50="$(median "$work/floor_reading.$n.pass_p50_us")" \
        -v rp99="$(median "$work/floor_reading.$n.pass_p99_us")" \
        -v what="  $what" -v pr="$plain_ratio" -v fr="$floor_ratio" 'BEGIN {
            printf "%-36s vs plain %.2fx / %.2fx (target <= %sx); vs floor %.2fx / %.2fx (target <= %sx);" \
                " vs floor with a reader %.2fx / %.2fx\n",
                what, lp50 / pp50, lp99 / pp99, pr, lp50 / fp50, lp99 / fp99, fr, lp50 / rp50, lp99 / rp99 }'
}

start_time=$(date +%s)
echo "== a room of $participants: $drawers drawers x $rate records/s for $seconds s (after 1 s of warm-up); $runs runs each, $(nproc) cores"
echo "   load before start: $(cut -d' ' -f1-3 /proc/loadavg); somaxconn $somaxconn, ephemeral ports $port_low-$port_high"
for run in $(seq "$runs"); do
    # Alternating which goes first, so that neither always meets the machine as the other left it.
    take_turns "$run" sketchpad plain threads
    for kind in "${order[@]}"; do
        relays "$kind" 1
        scale "$kind" "$participants"
        stop_relays
    done
    for kind in "${order[@]}"; do
        [ "$kind" = threads ] && continue
        relays "$kind" 1
        scale "${kind}_small" "$small_participants"
        stop_relays
    done
    floor "$participants"
    floor "$small_participants"
    floor "$participants" --reading
    floor "$small_participants" --reading
    # The two ran minutes apart at most: their ratio in one run is less moved by what
    # else the machine did than the ratio of medians.
    for f in last_p50_us last_p99_us; do
        awk -v a="$(tail -n 1 "$work/sketchpad.$f")" -v b="$(tail -n 1 "$work/plain.$f")" \
            'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio.$f"
    done
    relays web 1
    scale web "$web_participants" --web
    stop_relays
    relays sketchpad 3 "scale-$run"
    scale cluster "$participants"
    stop_relays
    echo "   run $run of $runs done"
done

header
row sketchpad "sketchpad-relay, $participants TCP"
row plain "plain epoll relay, $participants TCP"
row threads "  with --send-threads $send_threads"
row sketchpad_small "sketchpad-relay, $small_participants TCP"
row plain_small "plain epoll relay, $small_participants TCP"
for n in "$participants" "$small_participants"; do
    printf '%-36s %8s %8s %10s %10s %9s %9s   (one pass of sends, no relay)\n' "bare send floor, $n sockets" "" "" "" "" \
        "$(ms "$work/floor.$n.pass_p50_us")" "$(ms "$work/floor.$n.pass_p99_us")"
    printf '%-36s %8s %8s %10s %10s %9s %9s   (the same, read as loadgen scale reads)\n' "  with a reader" "" "" "" "" \
        "$(ms "$work/floor_reading.$n.pass_p50_us")" "$(ms "$work/floor_reading.$n.pass_p99_us")"
done
echo
printf '%-36s %s ms (target <= %s ms)\n' "  a drawer's own record back, p99" "$(ms "$work/sketchpad.own_p99_us")" \
    "$own_target_ms"
versus sketchpad "$participants" "last participant, $participants"
printf '%-36s vs plain %.2fx / %.2fx (median of the ratios within each run)\n' "  run by run" \
    "$(median "$work/ratio.last_p50_us")" "$(median "$work/ratio.last_p99_us")"
versus threads "$participants" "  with --send-threads $send_threads"
versus sketchpad_small "$small_participants" "last participant, $small_participants"
echo
row web "sketchpad-relay, $web_participants WebSocket"
row cluster "3 relays sharing a room, $participants TCP"
echo "(latency: from a drawer's send to the read at the drawer itself (own) and at the first and at the last"
echo " participant by join order; medians of $runs runs; floor: one pass of one 8-byte send to each idle connection;"
echo " relay CPU: % of one core while drawing, summed over a cluster's relays, RSS likewise; join: until"
echo " every participant had a sync record; driver CPU: loadgen's, which reads for every participant on one core."
echo " The plain relay is loadgen plainrelay: level-triggered epoll, one send per connection per batch of events,"
echo " never cuts anyone. Load after: $(cut -d' ' -f1-3 /proc/loadavg))"

# Peers that stop reading during a flood: what the relay's sockets keep queued for them
# once it is done with them, against the plain relay, which holds them forever.
echo
echo "== 50 peers that stop reading, 4 readers and a flooder: the system's TCP counts before and after"
printf '%-26s %5s %8s %8s %8s %10s %12s %16s\n' "" "cut" "inuse" "orphan" "tw" "mem pages" "relay socks" "relay queued KiB"
for kind in sketchpad plain; do
    relays "$kind" 1
    expect=()
    [ "$kind" = sketchpad ] && expect=(--expect-cut)
    result_line 120 "peers that stop reading, through $kind" "$loadgen" cutpeers --port "$ports" "${expect[@]}"
    stop_relays
    case $kind in
        sketchpad) what="sketchpad-relay" ;;
        plain) what="plain epoll relay" ;;
    esac
    printf '%-26s %5s %8s %8s %8s %10s %12s %16s\n' "$what, before" "" "$(field before_inuse "$line")" \
        "$(field before_orphan "$line")" "$(field before_tw "$line")" "$(field before_mem_pages "$line")" "" ""
    printf '%-26s %5s %8s %8s %8s %10s %12s %16s\n' "$what, after" "$(field cut "$line")" "$(field after_inuse "$line")" \
        "$(field after_orphan "$line")" "$(field after_tw "$line")" "$(field after_mem_pages "$line")" \
        "$(field relay_sockets "$line")" "$(field relay_queued_kib "$line")"
done
echo "(/proc/net/sockstat before anyone connects and after the flood, the stoppers still holding their sockets"
echo " unread; mem counts every TCP socket of the machine, other programs' too. relay socks/queued: the relay's"
echo " own connections and what they still have to send.)"
echo "scale bench took $(( $(date +%s) - start_time )) s"
