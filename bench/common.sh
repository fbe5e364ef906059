# What the benchmark scripts share: sourced, not run. Expects $bench_name (heads
# complaints); makes $work, a folder removed on exit; started holds the pids to stop on
# exit.

work=$(mktemp -d)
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

# stop_relays: stops every pid in relay_pids.
stop_relays() {
    local p
    for p in "${relay_pids[@]}"; do
        stop_pid "$p"
    done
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

# need_programs FILE...: ends the run unless every FILE is a program.
need_programs() {
    local binary
    for binary in "$@"; do
        [ -x "$binary" ] || { echo "$bench_name: $binary is missing; build first" >&2; exit 1; }
    done
}

# allow_descriptors N: raises the hard descriptor limit to N where it is lower, for this
# shell and the relays it starts, or ends the run.
allow_descriptors() {
    if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$1" ]; then
        ulimit -Hn "$1" 2>/dev/null || {
            echo "$bench_name: the hard descriptor limit is $(ulimit -Hn) and cannot be raised to $1" >&2
            exit 1
        }
    fi
}

# start_server ERR PATTERN COMMAND...: COMMAND in the background, its stderr in ERR and
# stopped on exit, once a line matching PATTERN is there; sets server_pid and
# server_line. COMMAND may be with_soft_limit N ..., whose exec keeps the pid the program's.
start_server() {
    local err=$1 pattern=$2
    shift 2
    "$@" 2>"$err" &
    server_pid=$!
    started+=("$server_pid")
    server_line=$(wait_for_line "$err" "$pattern" "$server_pid")
}

# with_soft_limit N COMMAND...: COMMAND with a soft descriptor limit of N.
with_soft_limit() {
    ulimit -Sn "$1"
    shift
    exec "$@"
}

# web_port ERR PID: the port of the web page that sketchpad-relay --web 127.0.0.1:0 (pid
# PID) announces in ERR.
web_port() {
    local line
    line=$(wait_for_line "$1" 'web page at http://127\.0\.0\.1:[0-9]+/' "$2") || return 1
    line=${line%/}
    echo "${line##*:}"
}

# result_line SECONDS WHAT COMMAND...: sets line to what COMMAND prints within SECONDS; when it
# fails, shows what it and any files in $also_show said, and ends the run with "FAILED:
# WHAT".
result_line() {
    local seconds=$1 what=$2
    shift 2
    if ! line=$(timeout "$seconds" "$@" 2>"$work/loadgen.err"); then
        cat "$work/loadgen.err" "${also_show[@]}" >&2
        echo "$bench_name: FAILED: $what" >&2
        exit 1
    fi
}
also_show=()

# take_turns RUN NAME...: sets order to the NAMEs turned by RUN - 1 places, so that run
# after run each goes first in turn and the noise of a shared machine falls on all alike.
take_turns() {
    local by=$((($1 - 1) % ($# - 1)))
    shift
    order=("${@:by+1}" "${@:1:by}")
}

# field NAME LINE: the value of NAME=... in a RESULT line.
field() {
    sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"
}

# median FILE: the median of the numbers in FILE, one a line.
median() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# start_redis: a redis-server on a free loopback port, its data nowhere but in memory
# (another taker of the port makes it try the next); sets redis_port. Needs $loadgen.
start_redis() {
    local free p redis_bin
    redis_bin=$(command -v redis-server || true)
    [ -n "$redis_bin" ] || { echo "$bench_name: redis-server is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
    redis_port=""
    for _ in 1 2 3 4 5; do
        free=$("$loadgen" freeport)
        "$redis_bin" --port "$free" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
        p=$!
        started+=("$p")
        if wait_for_line "$work/redis.log" "Ready to accept connections" "$p" >/dev/null 2>&1; then
            redis_port=$free
            return 0
        fi
        stop_pid "$p"
    done
    echo "$bench_name: redis-server would not start" >&2
    cat "$work/redis.log" >&2
    exit 1
}
