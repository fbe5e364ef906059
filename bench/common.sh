# What the benchmark scripts share: sourced, not run. Expects $work (a folder the caller
# owns); started holds the pids to stop on exit.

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

# field NAME LINE: the value of NAME=... in a RESULT line.
field() {
    sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"
}

# median FILE: the median of the numbers in FILE, one a line.
median() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# start_redis WHO: a redis-server on a free loopback port, its data nowhere but in memory
# (another taker of the port makes it try the next); sets redis_port. Needs $loadgen and
# $redis_bin; WHO names the bench in its complaint.
start_redis() {
    local who=$1 free p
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
    echo "$who: redis-server would not start" >&2
    cat "$work/redis.log" >&2
    exit 1
}
