#!/usr/bin/env bash
# The renderer's film of the largest room file a relay keeps: bench/film.sh <build-dir>
#
# Writes a room whose journal is just short of the 4 MiB at which the relay compacts
# (the room file cannot grow larger), then prints the renderer's time and peak
# resident memory for its film and for its PNG: the film streams its frames, so its
# memory is that of the file read once, like the PNG's. Nothing here asserts a figure;
# the run fails when the film's last frame is not the PNG, pixel for pixel.
set -euo pipefail

build=${1:?usage: bench/film.sh <build-dir>}
render=$build/app/sketchpad-render
writer=$build/tests/store/roomwriter
for binary in "$render" "$writer"; do
    [ -x "$binary" ] || { echo "bench: $binary is missing; build first" >&2; exit 1; }
done
command -v convert >/dev/null || { echo "bench: ImageMagick is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# 1030 synced batches of 500 records: 4.1 MB of journal.
"$writer" "$dir/room" 5 1030 500 >/dev/null

# peak COMMAND...: "KB SECONDS" of the command's peak resident memory and wall time.
peak() { /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -n 1; }
read -r film_kb film_s < <(peak "$render" --film "$dir/room.gif" "$dir/room")
read -r png_kb png_s < <(peak "$render" "$dir/room" "$dir/room.png")

convert "$dir/room.gif" -coalesce -delete 0--2 "$dir/last.png"
if ! compare -metric AE "$dir/last.png" "$dir/room.png" null: 2>/dev/null; then
    echo "bench: the film's last frame is not the room's picture" >&2
    exit 1
fi
echo "RESULT mode=film room_bytes=$(stat -c %s "$dir/room") gif_bytes=$(stat -c %s "$dir/room.gif")" \
     "film_s=$film_s film_peak_kb=$film_kb png_s=$png_s png_peak_kb=$png_kb"
