#!/usr/bin/env bash
# Benchmarks of the relay and the window: bench/run.sh <build-dir>
#
# Measures sketchpad-relay against ncat --broker and against a minimal forwarder (the
# ceiling of this loopback with this driver), alternating between them run after run
# so that the noise of a shared machine falls on all three alike; prints medians.
# Nothing here asserts a time: the figures are printed next to the targets they are
# held against, and only a run that loses or garbles records fails.
#
# Environment: BENCH_RUNS (default 7) runs of each measurement.
set -euo pipefail

build=${1:?usage: bench/run.sh <build-dir>}
relay_bin=$build/app/sketchpad-relay
loadgen=$build/bench/loadgen
drawbench=$build/bench/drawbench
runs=${BENCH_RUNS:-7}
for binary in "$relay_bin" "$loadgen" "$drawbench"; do
    [ -x "$binary" ] || { echo "bench: $binary is missing; build first" >&2; exit 1; }
done
command -v ncat >/dev/null || { echo "bench: ncat is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

# A thousand idle connections, plus the driver's, need more descriptors than the
# usual 1024; the relays started below inherit this.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 2100 ]; then
    echo "bench: cannot raise the descriptor limit past $(ulimit -n); the idle measurement needs 2100" >&2
    exit 1
fi

work=$(mktemp -d)
declare -A pid port
started=()

stop_pid() {
    local p=$1
    kill -TERM "$p" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
}

cleanup() {
    local p
    for p in "${started[@]}"; do
        stop_pid "$p"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a line matching pattern in file; prints the line.
wait_for_line() {
    local file=$1 pattern=$2 p=$3
    for _ in $(seq 100); do
        if grep -q -E "$pattern" "$file" 2>/dev/null; then
            grep -m1 -E "$pattern" "$file"
            return 0
        fi
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    echo "bench: no '$pattern' from pid $p; its output:" >&2
    cat "$file" >&2
    return 1
}

# start NAME: starts one relay on a loopback port and notes its pid and port.
start() {
    local name=$1 err=$work/$1.err line p
    case $name in
        sketchpad)
            "$relay_bin" --listen 127.0.0.1 --port 0 2>"$err" &
            p=$!
            started+=("$p")
            line=$(wait_for_line "$err" 'listening on' "$p")
            ;;
        ncat)
            # ncat cannot be told to take a port the system picks: take a free one
            # and try again should someone else take it first.
            for _ in 1 2 3 4 5; do
                local free
                free=$("$loadgen" freeport)
                # A host argument makes ncat ignore -p, so the port goes positionally.
                ncat -v --broker --listen 127.0.0.1 "$free" --max-conns 2000 </dev/null >/dev/null 2>"$err" &
                p=$!
                started+=("$p")
                if line=$(wait_for_line "$err" "Listening on 127.0.0.1:$free" "$p" 2>/dev/null); then
                    break
                fi
                stop_pid "$p"
                line=""
            done
            [ -n "$line" ] || { echo "bench: ncat would not listen" >&2; cat "$err" >&2; exit 1; }
            ;;
        ceiling)
            "$loadgen" forward --port 0 2>"$err" &
            p=$!
            started+=("$p")
            line=$(wait_for_line "$err" 'listening on' "$p")
            ;;
        echo)
            "$loadgen" echo --port 0 2>"$err" &
            p=$!
            started+=("$p")
            line=$(wait_for_line "$err" 'listening on' "$p")
            ;;
    esac
    pid[$name]=$p
    port[$name]=${line##*:}
}

stop() {
    stop_pid "${pid[$1]}"
}

alive() {
    kill -0 "${pid[$1]}" 2>/dev/null || { echo "bench: $1 died; its output:" >&2; cat "$work/$1.err" >&2; exit 1; }
}

# The program's relay sends every record back to its sender too; the others do not.
echo_args() {
    echo_flag=()
    if [ "$1" = sketchpad ]; then
        echo_flag=(--echo)
    fi
}

# field NAME LINE: the value of NAME=... in a RESULT line.
field() {
    local name=$1 line=$2
    sed -n "s/.* $name=\([^ ]*\).*/\1/p" <<<" $line"
}

# median FILE: the median of the numbers in FILE, one a line.
median() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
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

for relay in "${relays[@]}" echo; do
    start "$relay"
done

# ---- throughput ----------------------------------------------------------------------
echo
echo "-- throughput: $batch-record writes, one order checked at every receiver"
for run in $(seq "$runs"); do
    # Rotate who goes first, so that no relay always follows the same one.
    order=()
    for i in 0 1 2; do
        order+=("${relays[$(((i + run) % 3))]}")
    done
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
            line=$(timeout 60 "$loadgen" ping --port "${port[$relay]}" "${extra[@]}") || {
                echo "bench: FAILED: ping ($kind) against $relay" >&2
                exit 1
            }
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

for relay in "${relays[@]}" echo; do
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
echo
echo "== done in $(($(date +%s) - bench_start)) s; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
