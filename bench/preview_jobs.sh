#!/bin/bash
# `salvor preview` of camera JPEGs on one worker and on every core, against vipsthumbnail on the same
# files at the same longest side and quality, side by side in one run. Preview judges each file too
# (reads it whole, hashes it), so its ratio to vipsthumbnail is the whole pass against thumbnails
# alone. Target: every core at most 2.0 / cores of vipsthumbnail's time, and never more than 1.0.
#
#   bench/preview_jobs.sh <salvor> [files (60)] [rounds (3)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

salvor=${1:?usage: bench/preview_jobs.sh <salvor> [files] [rounds]}
count=${2:-60}
rounds=${3:-3}
need_salvor "$salvor"
need_tools vipsthumbnail convert nproc
cores=$(nproc)

work=$(mktemp -d /tmp/preview-jobs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
echo "making $count camera-size JPEGs (4000x3000) ..."
make_camera_photos "$work"
# Distinct bytes per file (a comment segment after the start marker names it), so none is a duplicate.
for n in $(seq 1 "$count"); do
    { printf '\xff\xd8\xff\xfe\x00\x0af%07d' "$n"; tail -c +3 "$work/photo$(( (n - 1) % 5 + 1 )).jpg"; } \
        > "$(printf '%s/src/f%07d.jpg' "$work" "$n")"
done
cat "$work"/src/*.jpg > /dev/null

vips_run() { rm -rf "$work/vips" && mkdir "$work/vips" && vipsthumbnail -s 256 -o "$work/vips/%s.jpg[Q=80]" "$work"/src/*.jpg; }
preview_run() { rm -rf "$work/out" && "$salvor" preview --dir "$work/src" --out "$work/out" --jobs "$1"; }

declare -a t_vips t_one t_all
for r in $(seq 1 "$rounds"); do
    t_vips+=("$(seconds vips_run)")
    t_one+=("$(seconds preview_run 1)")
    t_all+=("$(seconds preview_run "$cores")")
    printf 'round %d: vipsthumbnail %s s, preview --jobs 1 %s s, preview --jobs %d %s s\n' \
        "$r" "${t_vips[-1]}" "${t_one[-1]}" "$cores" "${t_all[-1]}"
done
made=$(find "$work/out/thumbs" -name '*.jpg' | wc -l)
[ "$made" -eq "$count" ] || { echo "preview made $made thumbnails of $count" >&2; exit 1; }

vips=$(printf '%s\n' "${t_vips[@]}" | median)
one=$(printf '%s\n' "${t_one[@]}" | median)
all=$(printf '%s\n' "${t_all[@]}" | median)
awk -v v="$vips" -v o="$one" -v a="$all" -v c="$cores" 'BEGIN {
    limit = 2.0 / c; if (limit > 1.0) limit = 1.0
    printf "median: vipsthumbnail %.2f s, preview --jobs 1 %.2f s (%.2fx), --jobs %d %.2f s (%.2fx, target <= %.2fx)\n",
           v, o, o / v, c, a, a / v, limit
    if (a / v > limit) { print "FAIL: preview on every core is over its target"; exit !ENVIRON["BENCH_SMOKE"] }
    print "ok"
}'
