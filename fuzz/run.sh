#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each. New inputs go to
# BUILD_DIR/corpus/<target>, next to the committed seeds in fuzz/corpus/<target>; an
# input that breaks an invariant is kept in BUILD_DIR/crashes/ and ends the run with
# exit code 1: commit it to fuzz/corpus/<target>/ so that the corpus test replays it.
set -euo pipefail
build_dir=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")" && pwd)

status=0
for target in framer relay roomfile redisreply webinput websocketclient; do
    corpus="$build_dir/corpus/$target"
    crashes="$build_dir/crashes/$target"
    mkdir -p "$corpus" "$crashes"
    echo "fuzzing $target for ${seconds}s"
    if ! "$build_dir/fuzz_$target" "$corpus" "$here/corpus/$target" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$crashes/" -print_final_stats=1 >"$build_dir/$target.log" 2>&1; then
        tail -n 40 "$build_dir/$target.log"
        echo "fuzz_$target broke an invariant: see $crashes/" >&2
        status=1
    else
        grep -E '^(stat::number_of_executed_units|stat::new_units_added):' "$build_dir/$target.log" |
            sed "s/^/  $target /"
    fi
done
exit $status
