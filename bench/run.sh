#!/usr/bin/env bash
# Benchmarks of the relay and the window: bench/run.sh <build-dir>
#
# Measures sketchpad-relay against ncat --broker, against a minimal forwarder (the
# ceiling of this loopback with this driver) and, where flow control matters, against a
# plain epoll relay that pauses reading, alternating between them run after run
# so that the noise of a shared machine falls on all of them alike; prints medians.
# Nothing here asserts a time: the figures are printed next to the targets they are
# held against, and only a run that loses or garbles records fails.
#
# Environment: BENCH_RUNS (default 7) runs of each measurement.
set -euo pipefail

build=${1:?usage: bench/run.sh <build-dir>}
relay_bin=$build/app/sketchpad-relay
# Every load comes from 127.0.0.1, so each relay is started with --max-per-address 0.
loadgen=$build/bench/loadgen
drawbench=$build/bench/drawbench
storebench=$build/bench/storebench
# The room file's benchmarks write where the machine keeps its files, not on tmpfs.
room_dir=${BENCH_ROOM_DIR:-$(cd "$build" && pwd)/bench-room}
runs=${BENCH_RUNS:-7}
command -v ncat >/dev/null || { echo "bench: ncat is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

# A thousand idle connections, plus the driver's, need more descriptors than the
# usual 1024; the relays started below inherit this.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 2100 ]; then
    echo "bench: cannot raise the descriptor limit past $(ulimit -n); the idle measurement needs 2100" >&2
    exit 1
fi

declare -A pid port
bench_name=bench
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs "$relay_bin" "$loadgen" "$drawbench" "$storebench"

# start NAME: starts one relay on a loopback port and notes its pid and port.
start() {
    local name=$1 err=$work/$1.err free
    local -a sketchpad=("$relay_bin" --listen 127.0.0.1 --port 0 --max-per-address 0)
    case $name in
        sketchpad | history) start_server "$err" 'listening on' "${sketchpad[@]}" ;;
        nohistory) start_server "$err" 'listening on' "${sketchpad[@]}" --no-history ;;
        roomfile)
            # Where the machine keeps its files: a room on tmpfs would flatter the figure.
            mkdir -p "$room_dir"
            rm -f "$room_dir/room"
            start_server "$err" 'listening on' "${sketchpad[@]}" --room "$room_dir/room"
            ;;
        ncat)
            # ncat cannot be told to take a port the system picks: take a free one
            # and try again should someone else take it first.
            server_line=""
            for _ in 1 2 3 4 5; do
                free=$("$loadgen" freeport)
                # A host argument makes ncat ignore -p, so the port goes positionally.
                ncat -v --broker --listen 127.0.0.1 "$free" --max-conns 2000 </dev/null >/dev/null 2>"$err" &
                server_pid=$!
                started+=("$server_pid")
                if server_line=$(wait_for_line "$err" "Listening on 127.0.0.1:$free" "$server_pid" 2>/dev/null); then
                    break
                fi
                stop_pid "$server_pid"
                server_line=""
            done
            [ -n "$server_line" ] || { echo "bench: ncat would not listen" >&2; cat "$err" >&2; exit 1; }
            ;;
        ceiling) start_server "$err" 'listening on' "$loadgen" forward --port 0 ;;
        plain) start_server "$err" 'listening on' "$loadgen" plainrelay --port 0 ;;
        echo) start_server "$err" 'listening on' "$loadgen" echo --port 0 ;;
    esac
    pid[$name]=$server_pid
    port[$name]=${server_line##*:}
}

stop() {
    stop_pid "${pid[$1]}"
}

alive() {
    kill -0 "${pid[$1]}" 2>/dev/null || { echo "bench: $1 died; its output:" >&2; cat "$work/$1.err" >&2; exit 1; }
}

# The program's relay and the plain one send every record back to its sender too; the
# others do not.
echo_args() {
    echo_flag=()
    if [ "$1" = sketchpad ] || [ "$1" = plain ]; then
        echo_flag=(--echo)
    fi
}


ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'
}

rss_kib() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

relays=(sketchpad ncat ceiling)
# Records per run: at least a few tenths of a second of the fastest relay's time each.
declare -A records=([1]=16000000 [10]=8000000 [100]=2000000 [10x4]=4000000)
configs=(1 10 100 10x4)
batch=1024
bench_start=$(date +%s)

echo "== sketchpad benchmarks: $runs runs each, $(nproc) cores, $(uname -r)"
echo "   load before start: $(cut -d' ' -f1-3 /proc/loadavg)"

for relay in "${relays[@]}" plain echo; do
    start "$relay"
done

# ---- throughput ----------------------------------------------------------------------
echo
echo "-- throughput: $batch-record writes, one order checked at every receiver"
for run in $(seq "$runs"); do
    # Rotate who goes first, so that no relay always follows the same one.
    take_turns "$((run + 1))" "${relays[@]}"
    for config in "${configs[@]}"; do
        receivers=${config%x*}
        senders=1
        [ "$config" != "$receivers" ] && senders=${config#*x}
        for relay in "${order[@]}"; do
            alive "$relay"
            echo_args "$relay"
            if ! line=$(timeout 180 "$loadgen" throughput --port "${port[$relay]}" --receivers "$receivers" \
                --senders "$senders" --records "${records[$config]}" --batch "$batch" \
                --server-pid "${pid[$relay]}" "${echo_flag[@]}" 2>"$work/loadgen.err"); then
                cat "$work/loadgen.err" >&2
                if [ "$relay" = ncat ] && [ "$senders" -gt 1 ]; then
                    # ncat passes on whatever one read returns, so a record that arrives
                    # in two pieces can have another sender's bytes put between them:
                    # a known limit of the comparison, not a failure of ours.
                    echo "bench: ncat garbled the records of $senders senders; that run is left out" >&2
                    echo "ncat-garbled" >>"$work/notes"
                    continue
                fi
                echo "bench: FAILED: throughput against $relay, $receivers receivers, $senders senders" >&2
                exit 1
            fi
            field delivered_per_s "$line" >>"$work/tp.$relay.$config"
            field relay_cores "$line" >>"$work/relaycpu.$relay.$config"
            field driver_cores "$line" >>"$work/drivercpu.$relay.$config"
        done
    done
    echo "   run $run of $runs done ($(($(date +%s) - bench_start)) s)"
done

printf '\n%-22s %14s %14s %14s %9s %9s   %s\n' "receivers x senders" "sketchpad/s" "ncat/s" "ceiling/s" \
    "sp/ncat" "sp/ceil" "cores used (relay+driver): sketchpad | ncat | ceiling"
for config in "${configs[@]}"; do
    receivers=${config%x*}
    senders=1
    [ "$config" != "$receivers" ] && senders=${config#*x}
    sp=$(median "$work/tp.sketchpad.$config")
    nc=$(median "$work/tp.ncat.$config")
    ce=$(median "$work/tp.ceiling.$config")
    cores=""
    for relay in "${relays[@]}"; do
        cores+=$(printf '%.2f+%.2f' "$(median "$work/relaycpu.$relay.$config")" "$(median "$work/drivercpu.$relay.$config")")
        [ "$relay" != ceiling ] && cores+=" | "
    done
    printf '%-22s %14.0f %14.0f %14.0f %9s %9s   %s\n' "$receivers x $senders (R=${records[$config]})" "$sp" "$nc" "$ce" \
        "$(ratio "$sp" "$nc")" "$(ratio "$sp" "$ce")" "$cores"
    echo "$config $sp $nc $ce" >>"$work/tp.summary"
done
echo "(delivered records per second = records received, summed over the receivers, / wall time; medians of $runs;"
echo " cores used = CPU seconds of the relay and of the driver per wall second, out of $(nproc))"
for config in "${configs[@]}"; do
    for relay in "${relays[@]}"; do
        printf '   %-5s %-9s runs (M/s): %s\n' "$config" "$relay" \
            "$(awk '{ printf "%.0f ", $1 / 1e6 }' "$work/tp.$relay.$config")"
    done
done
if [ -f "$work/notes" ]; then
    echo " ncat garbled a multi-sender run $(grep -c ncat-garbled "$work/notes") time(s); its median is of the other runs)"
fi

# ---- unpaced: one process sends and reads everything on one thread ------------------
echo
echo "-- unpaced: one connection sends as fast as TCP takes it; the same thread reads every receiver"
unpaced=(10 100)
for run in $(seq "$runs"); do
    take_turns "$run" sketchpad plain
    for receivers in "${unpaced[@]}"; do
        for relay in "${order[@]}"; do
            alive "$relay"
            result_line 180 "unpaced throughput against $relay, $receivers receivers: a record was lost" \
                "$loadgen" throughput --port "${port[$relay]}" --receivers "$receivers" \
                --records "${records[$receivers]}" --batch "$batch" --window 0 --echo --server-pid "${pid[$relay]}"
            field delivered_per_s "$line" >>"$work/up.$relay.$receivers"
        done
    done
done
printf '\n%-22s %16s %16s %9s\n' "receivers x senders" "sketchpad/s" "plain relay/s" "sp/plain"
for receivers in "${unpaced[@]}"; do
    sp=$(median "$work/up.sketchpad.$receivers")
    pl=$(median "$work/up.plain.$receivers")
    printf '%-22s %16.0f %16.0f %9s\n' "$receivers x 1 (R=${records[$receivers]})" "$sp" "$pl" "$(ratio "$sp" "$pl")"
    echo "$receivers $sp $pl" >>"$work/up.summary"
done
echo "(lost: 0 records through either relay in all $runs runs: a run that loses one fails the bench;"
echo " the plain relay is loadgen plainrelay: level-triggered epoll, 64 KiB reads, one send per connection"
echo " per batch, reading paused while any connection has 4 MiB queued, never cuts anyone)"
for receivers in "${unpaced[@]}"; do
    for relay in sketchpad plain; do
        printf '   %-4s %-9s runs (M/s): %s\n' "$receivers" "$relay" \
            "$(awk '{ printf "%.0f ", $1 / 1e6 }' "$work/up.$relay.$receivers")"
    done
done

# ---- round trip ----------------------------------------------------------------------
echo
echo "-- round trip of one record: sender -> relay -> receiver"
# ping: strict ping-pong, 2000 pings after 200 to warm up, with 0 and 50 idle
# connections; paced: one record every millisecond without waiting, as a drag sends them;
# own: a client's record coming back to that client, the way a window sees its own drag,
# against the bare ping-pong, which has the same shape.
for run in $(seq "$runs"); do
    for kind in 0 50 paced own; do
        for relay in sketchpad ncat echo; do
            [ "$kind" = own ] && [ "$relay" != sketchpad ] && continue
            alive "$relay"
            extra=()
            [ "$relay" = echo ] && extra=(--bare)
            [ "$relay" = sketchpad ] && extra=(--echo)
            if [ "$kind" = own ]; then
                extra=(--bare --idle 0 --pings 2000)
            elif [ "$kind" = paced ]; then
                extra+=(--idle 0 --pings 1000 --interval-us 1000)
            else
                extra+=(--idle "$kind" --pings 2000)
            fi
            result_line 60 "ping ($kind) against $relay" "$loadgen" ping --port "${port[$relay]}" "${extra[@]}"
            field p50_us "$line" >>"$work/p50.$relay.$kind"
            field p99_us "$line" >>"$work/p99.$relay.$kind"
        done
    done
done
printf '\n%-48s %12s %12s\n' "" "p50 (us)" "p99 (us)"
for kind in 0 50 paced; do
    for relay in sketchpad ncat echo; do
        case $kind in
            paced) what="paced, 1 record/ms" ;;
            *) what="ping-pong, $kind idle connections" ;;
        esac
        name=$relay
        [ "$relay" = echo ] && name="bare (echo peer)"
        printf '%-48s %12.1f %12.1f\n' "$name, $what" "$(median "$work/p50.$relay.$kind")" "$(median "$work/p99.$relay.$kind")"
    done
done
printf '%-48s %12.1f %12.1f\n' "sketchpad, own record back to its sender" "$(median "$work/p50.sketchpad.own")" \
    "$(median "$work/p99.sketchpad.own")"
rt_sp=$(median "$work/p50.sketchpad.0")
rt_sp99=$(median "$work/p99.sketchpad.0")
rt_own=$(median "$work/p50.sketchpad.own")
rt_own99=$(median "$work/p99.sketchpad.own")
rt_bare=$(median "$work/p50.echo.0")
rt_bare99=$(median "$work/p99.echo.0")
echo "(medians over $runs runs of each run's p50 and p99; idle connections are opened first, so the"
echo " program's relay, which serves in acceptance order, writes to all of them before the receiver;"
echo " the bare ping-pong sends to an epoll echo peer and reads the record back on the same connection)"

for relay in "${relays[@]}" plain echo; do
    stop "$relay"
done

# ---- memory per idle connection ------------------------------------------------------
echo
echo "-- resident memory of each relay with 1000 idle connections (fresh relay each)"
declare -A per_conn
for relay in sketchpad ncat; do
    start "$relay"
    sleep 0.3
    before=$(rss_kib "${pid[$relay]}")
    echo_args "$relay"
    coproc holder { timeout 120 "$loadgen" idle --port "${port[$relay]}" --count 1000 --hold 90 "${echo_flag[@]}"; }
    # shellcheck disable=SC2154 # holder_PID is set by coproc
    holder_pid=$holder_PID
    holder_input=${holder[1]}
    started+=("$holder_pid")
    if ! read -r -t 60 ready <&"${holder[0]}" || [[ $ready != *ready=1* ]]; then
        echo "bench: FAILED: could not hold 1000 idle connections on $relay" >&2
        exit 1
    fi
    after=$(rss_kib "${pid[$relay]}")
    # Closing its input tells the holder to let go.
    exec {holder_input}>&-
    wait "$holder_pid" || true
    per_conn[$relay]=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.0f", (a - b) * 1024 / 1000 }')
    printf '%-10s VmRSS %6d KiB before, %6d KiB with 1000 idle: %5d bytes per connection\n' "$relay" "$before" "$after" \
        "${per_conn[$relay]}"
    stop "$relay"
done
echo "(user-space memory only: the kernel's socket buffers are not in VmRSS; pages are counted in 4 KiB steps)"

# ---- a flooded room ------------------------------------------------------------------
flood_s=12
echo
echo "-- one room under a ${flood_s} s flood (fresh relay each run): a fast reader, readers at 1 and 3 MiB/s,"
echo "   a reader that stops after 0.3 s, a flooder that reads its echo, one that never reads, a person"
echo "   sending a record every 10 ms"
room_keys=(slow_cut slow_lost medium_cut medium_lost stopper_cut mute_cut echo_cut pause_ms person_p50_ms
    person_p99_ms person_delivered person_sent echo_unrelayed flood_mib relay_peak_mib peak_reset)
for run in $(seq "$runs"); do
    take_turns "$run" sketchpad plain
    for relay in "${order[@]}"; do
        start "$relay"
        result_line 120 "flooded room against $relay: a record was lost, doubled or reordered" \
            "$loadgen" room --port "${port[$relay]}" --server-pid "${pid[$relay]}" --seconds "$flood_s"
        alive "$relay"
        stop "$relay"
        for key in "${room_keys[@]}"; do
            field "$key" "$line" >>"$work/room.$relay.$key"
        done
    done
done
# room_sum RELAY KEY: the sum over the runs; room_med, room_max: median and largest.
room_sum() { awk '{ s += $1 } END { print s + 0 }' "$work/room.$1.$2"; }
room_med() { median "$work/room.$1.$2"; }
room_max() { sort -g "$work/room.$1.$2" | tail -1; }
# room_cell RELAY ROW: what RELAY did against the target of ROW.
room_cell() {
    local relay=$1 row=$2 v
    case $row in
        slow | medium)
            printf 'cut in %s of %s runs, lost %s records' "$(room_sum "$relay" ${row}_cut)" "$runs" \
                "$(room_sum "$relay" ${row}_lost)"
            ;;
        pause)
            v=$(room_med "$relay" pause_ms)
            if awk -v v="$v" -v f="$flood_s" 'BEGIN { exit !(v >= (f - 0.3) * 1000 * 0.8) }'; then
                printf 'paused the whole flood (%.1f s)' "$(awk -v v="$v" 'BEGIN { print v / 1000 }')"
            else
                printf '%.0f ms (largest %.0f)' "$v" "$(room_max "$relay" pause_ms)"
            fi
            ;;
        stopper | mute)
            printf 'cut in %s of %s runs' "$(room_sum "$relay" ${row}_cut)" "$runs"
            ;;
        person)
            printf 'p99 %.1f ms, p50 %.2f ms' "$(room_med "$relay" person_p99_ms)" "$(room_med "$relay" person_p50_ms)"
            v=$(($(room_sum "$relay" person_sent) - $(room_sum "$relay" person_delivered)))
            # Those still waiting at the end of a run count with the time they had waited.
            if [ "$v" -gt 0 ]; then
                printf '; %s of %s never arrived' "$v" "$(room_sum "$relay" person_sent)"
            fi
            ;;
        memory)
            printf '%.1f MiB (largest %.1f)' "$(room_med "$relay" relay_peak_mib)" "$(room_max "$relay" relay_peak_mib)"
            ;;
    esac
}
printf '\n%-52s %-38s %s\n' "target" "sketchpad-relay" "plain relay"
for row in slow medium pause stopper mute person memory; do
    case $row in
        slow) what="reader at 1 MiB/s: never cut, loses nothing" ;;
        medium) what="reader at 3 MiB/s: never cut, loses nothing" ;;
        pause) what="a stopped reader pauses the room <= 250 ms" ;;
        stopper) what="... and is cut once 4 MiB behind" ;;
        mute) what="a flooder that never reads is cut" ;;
        person) what="a person's record to a fast reader <= 100 ms p99" ;;
        memory) what="relay memory under the flood <= 24 MiB" ;;
    esac
    printf '%-52s %-38s %s\n' "$what" "$(room_cell sketchpad $row)" "$(room_cell plain $row)"
done
printf '%-52s %-38s %s\n' "flood relayed to the fast reader (median)" "$(room_med sketchpad flood_mib) MiB" \
    "$(room_med plain flood_mib) MiB"
printf '%-52s %-38s %s\n' "echoing flooder's records never relayed (all runs)" "$(room_sum sketchpad echo_unrelayed)" \
    "$(room_sum plain echo_unrelayed)"
echo "(medians of $runs runs; pause: the longest gap in the flood's records at the fast reader from the stop"
echo " to the end of the flood; memory: VmHWM, reset at the start ($(room_sum sketchpad peak_reset) of $runs resets took),"
echo " less VmRSS before the run; 24 MiB = 16 MiB + 4 MiB for each of the 2 peers that stop reading)"

# ---- a room that remembers -----------------------------------------------------------
echo
echo "-- a room that remembers: history (the default), without it (--no-history), with --room FILE (sync 100ms)"
for relay in history nohistory roomfile; do
    start "$relay"
done
for run in $(seq "$runs"); do
    order=(history nohistory roomfile)
    [ $((run % 2)) = 0 ] && order=(roomfile nohistory history)
    for relay in "${order[@]}"; do
        alive "$relay"
        result_line 180 "throughput against $relay: a record was lost" "$loadgen" throughput \
            --port "${port[$relay]}" --receivers 10 --records "${records[10]}" --batch "$batch" --echo \
            --server-pid "${pid[$relay]}"
        field delivered_per_s "$line" >>"$work/hist.$relay"
    done
done
h_on=$(median "$work/hist.history")
h_off=$(median "$work/hist.nohistory")
h_file=$(median "$work/hist.roomfile")
printf 'delivered records/s, 10 receivers: history %.0f M, none %.0f M (%sx), --room file %.0f M (%sx of history)\n' \
    "$(awk -v v="$h_on" 'BEGIN { print v / 1e6 }')" "$(awk -v v="$h_off" 'BEGIN { print v / 1e6 }')" \
    "$(ratio "$h_on" "$h_off")" "$(awk -v v="$h_file" 'BEGIN { print v / 1e6 }')" "$(ratio "$h_file" "$h_on")"
echo "(the driver's records are numbered off the pad, so here the history only tells them apart; what it does"
echo " with records on the pad is the append rate below)"
for relay in history nohistory roomfile; do
    stop "$relay"
done
# A full pad's picture for a newcomer, from a relay that holds nothing else.
start sketchpad
result_line 300 "a joiner got another picture than the one drawn" "$loadgen" join --port "${port[sketchpad]}" \
    --joins 20 --idle 1000
stop sketchpad
printf 'join with a full pad (%s bytes of picture): connect to last record p50 %s ms, max %s ms (20 joins)\n' \
    "$(field picture_bytes "$line")" "$(field p50_ms "$line")" "$(field max_ms "$line")"
printf '1,000 idle newcomers to a full pad: the relay'"'"'s TCP buffers %.1f MiB (target <= 64 MiB); with the newcomers'"'"' own receive buffers, on this machine too, %.1f MiB\n' \
    "$(awk -v v="$(field idle_relay_kernel_kib "$line")" 'BEGIN { print v / 1024 }')" \
    "$(awk -v v="$(field idle_kernel_kib "$line")" 'BEGIN { print v / 1024 }')"
join_p50=$(field p50_ms "$line")
result_line 300 "storebench (a reloaded room differs from the one in memory)" "$storebench" --dir "$room_dir"
echo "$line" | sed -n 's/^RESULT /  /p'

# ---- drawing and the window under a flood --------------------------------------------
echo
echo "-- the pad and the window (offscreen platform)"
draw_out=$(QT_QPA_PLATFORM=offscreen timeout 300 "$drawbench" --dots 2000000 --reps 9 --flood 1000000 \
    --flood-runs "$runs" 2>"$work/drawbench.err") || {
    echo "bench: FAILED: drawbench" >&2
    cat "$work/drawbench.err" >&2
    exit 1
}
for set in inside spread; do
    line=$(grep "mode=drawdot set=$set" <<<"$draw_out")
    printf 'drawDot, %-7s dots (%4.1f%% clipped): %10.0f dots/s median of %s (min %.0f, max %.0f); %.0f per CPU second\n' \
        "$set" "$(awk -v s="$(field clipped_share "$line")" 'BEGIN { print s * 100 }')" \
        "$(field median_dots_per_s "$line")" "$(field reps "$line")" "$(field min_dots_per_s "$line")" \
        "$(field max_dots_per_s "$line")" "$(field median_dots_per_cpu_s "$line")"
done
echo "(per CPU second: dots over the thread's own CPU time, what the code costs when no other program holds the core)"
grep "mode=flood" <<<"$draw_out" >"$work/flood"
for key in send_ms last_dot_painted_ms dots_per_s paints max_tick_gap_ms p99_tick_gap_ms move_p50_ms \
    move_p99_ms move_max_ms; do
    while read -r line; do field "$key" "$line"; done <"$work/flood" >"$work/flood.$key"
done
echo "flood of 1,000,000 records into a window's own relay (median of $runs floods):"
printf '  the system took the flood in %.0f ms; its last dot was painted %.0f ms after the send began (%.0f dots/s end to end)\n' \
    "$(median "$work/flood.send_ms")" "$(median "$work/flood.last_dot_painted_ms")" \
    "$(median "$work/flood.dots_per_s")"
printf '  paint events on the pad: %s (per flood: %s)\n' "$(median "$work/flood.paints")" \
    "$(paste -sd' ' "$work/flood.paints")"
printf '  1 ms timer: largest gap %.1f ms, p99 gap %.1f ms\n' "$(median "$work/flood.max_tick_gap_ms")" \
    "$(median "$work/flood.p99_tick_gap_ms")"
printf '  pointer move to the pad: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n' "$(median "$work/flood.move_p50_ms")" \
    "$(median "$work/flood.move_p99_ms")" "$(median "$work/flood.move_max_ms")"

# ---- against the targets -------------------------------------------------------------
echo
echo "-- targets (reported, not enforced)"
verdict() {
    awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN { ok = (dir == ">=") ? (v + 0 >= t + 0) : (v + 0 <= t + 0); print ok ? "meets" : "MISSES" }'
}
while read -r config sp nc ce; do
    case $config in 10 | 100)
        r=$(ratio "$sp" "$nc")
        printf '  throughput vs ncat at %3s receivers: %5sx   (target >= 2x)       %s\n' "$config" "$r" "$(verdict "$r" 2 '>=')"
        ;;
    esac
done <"$work/tp.summary"
# target_line LABEL VALUE TARGET VERDICT, in the columns of the lines above.
target_line() {
    printf '  %-36s%7s   %-21s%s\n' "$1" "$2" "(target $3)" "$4"
}
while read -r receivers sp pl; do
    r=$(ratio "$sp" "$pl")
    target_line "unpaced vs plain at $(printf '%3s' "$receivers") receivers:" "${r}x" ">= 1x" "$(verdict "$r" 1 '>=')"
done <"$work/up.summary"
v=$(room_med sketchpad pause_ms)
target_line "room pause when a reader stops:" "$(printf '%.0f ms' "$v")" "<= 250 ms" "$(verdict "$v" 250 '<=')"
v=$(room_med sketchpad person_p99_ms)
target_line "person to a fast reader, p99:" "$(printf '%.1f ms' "$v")" "<= 100 ms" "$(verdict "$v" 100 '<=')"
v=$(room_med sketchpad relay_peak_mib)
target_line "relay memory under a flood:" "$(printf '%.1f MiB' "$v")" "<= 24 MiB" "$(verdict "$v" 24 '<=')"
v=$(($(room_sum sketchpad slow_cut) + $(room_sum sketchpad medium_cut)))
target_line "readers >= 1 MiB/s cut, all runs:" "$v" "0" "$(verdict "$v" 0 '<=')"
v=$(($(room_sum sketchpad stopper_cut) + $(room_sum sketchpad mute_cut)))
target_line "peers that stop reading cut, of:" "$v/$((2 * runs))" "all" "$(verdict "$v" $((2 * runs)) '>=')"
r=$(ratio "$rt_own" "$rt_bare")
printf '  own record back p50 vs bare ping-pong: %5sx  (target <= 1.2x)     %s   (p99: %sx)\n' "$r" "$(verdict "$r" 1.2 '<=')" \
    "$(ratio "$rt_own99" "$rt_bare99")"
printf '  sender to other receiver p50 vs bare:  %5sx  (the relay sends to the sender first)   (p99: %sx)\n' \
    "$(ratio "$rt_sp" "$rt_bare")" "$(ratio "$rt_sp99" "$rt_bare99")"
printf '  memory per idle connection:       %6s B    (target <= 1024 B)   %s\n' "${per_conn[sketchpad]}" \
    "$(verdict "${per_conn[sketchpad]}" 1024 '<=')"
for set in spread inside; do
    line=$(grep "mode=drawdot set=$set" <<<"$draw_out")
    dots=$(field median_dots_per_s "$line")
    cpu=$(field median_dots_per_cpu_s "$line")
    printf '  drawDot, %-6s dots:         %9.0f/s  (target >= 10,000,000)  %s   (per CPU second: %.0f, %s)\n' "$set" \
        "$dots" "$(verdict "$dots" 10000000 '>=')" "$cpu" "$(verdict "$cpu" 10000000 '>=')"
done
paints=$(median "$work/flood.paints")
printf '  repaints for a 1,000,000-dot flood:  %5s    (a handful, not one per dot)\n' "$paints"

# ---- browsers --------------------------------------------------------------------------
echo
echo "-- browsers: WebSocket participants beside TCP peers (bench/webbench, one run)"
if ! timeout 300 "$build/bench/webbench" "$relay_bin" | sed 's/^/  /'; then
    echo "bench: FAILED: webbench" >&2
    exit 1
fi

# ---- a room rejoining a restarted relay ---------------------------------------------------
echo
echo "-- a room rejoining sketchpad-relay after a crash: waits drawn up to the cap, and the whole cap (bench/rejoinbench)"
if ! timeout 600 "$build/bench/rejoinbench" "$relay_bin" --participants 2000 --runs 3 2>"$work/rejoin.err" \
    | grep -v '^RESULT' | sed 's/^/  /'; then
    cat "$work/rejoin.err" >&2
    echo "bench: FAILED: rejoinbench" >&2
    exit 1
fi
echo
echo "== done in $(($(date +%s) - bench_start)) s; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
