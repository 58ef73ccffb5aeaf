#!/bin/bash
# Thumbnails of camera-size JPEGs: the engine's picture maker against vipsthumbnail, side by side in
# one run, same files, same longest side and quality. The engine may cost at most 1.25 times as much.
#
#   bench/thumbs.sh <build folder> [files (200)] [longest side (256)] [rounds (3)]
#
# Needs thumbs_bench built in the build folder (cmake --build <build> --target thumbs_bench),
# ImageMagick's convert and vipsthumbnail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: bench/thumbs.sh <build folder> [files] [longest side] [rounds]}
count=${2:-200}
side=${3:-256}
rounds=${4:-3}
quality=80
limit=1.25

ours="$build/bench/thumbs_bench"
[ -x "$ours" ] || { echo "missing $ours: cmake --build $build --target thumbs_bench" >&2; exit 2; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail not installed" >&2; exit 2; }
command -v convert >/dev/null || { echo "convert (imagemagick) not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/thumbs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/vips" "$work/ours"

# Five different camera photos, copied under distinct names up to the file count.
echo "making $count camera-size JPEGs (4000x3000) ..."
make_camera_photos "$work"
for n in $(seq 1 "$count"); do
    cp "$work/photo$(( (n - 1) % 5 + 1 )).jpg" "$(printf '%s/src/f%07d.jpg' "$work" "$n")"
done
cat "$work"/src/*.jpg > /dev/null   # both tools read from the page cache

now() { date +%s.%N; }
declare -a t_vips t_ours
for r in $(seq 1 "$rounds"); do
    rm -f "$work"/vips/* "$work"/ours/*
    a=$(now)
    vipsthumbnail -s "$side" -o "$work/vips/%s.jpg[Q=$quality]" "$work"/src/*.jpg
    b=$(now)
    "$ours" "$side" "$quality" "$work/ours" "$work"/src/*.jpg > /dev/null
    c=$(now)
    t_vips+=("$(awk -v x="$a" -v y="$b" 'BEGIN {print y - x}')")
    t_ours+=("$(awk -v x="$b" -v y="$c" 'BEGIN {print y - x}')")
    printf 'round %d: vipsthumbnail %.2f s, salvor %.2f s\n' "$r" "${t_vips[-1]}" "${t_ours[-1]}"
done

made_vips=$(ls "$work/vips" | wc -l)
made_ours=$(ls "$work/ours" | wc -l)
[ "$made_vips" -eq "$count" ] && [ "$made_ours" -eq "$count" ] ||
    { echo "thumbnails made: vipsthumbnail $made_vips, salvor $made_ours, of $count" >&2; exit 1; }
dims_vips=$(identify -format '%wx%h' "$work/vips/f0000001.jpg")
dims_ours=$(identify -format '%wx%h' "$work/ours/f0000001.jpg.jpg")
echo "thumbnail size: vipsthumbnail $dims_vips, salvor $dims_ours"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mv=$(median "${t_vips[@]}")
mo=$(median "${t_ours[@]}")
ratio=$(awk -v o="$mo" -v v="$mv" 'BEGIN {print o / v}')
printf 'median over %d rounds, %d files, longest side %d, quality %d:\n' "$rounds" "$count" "$side" "$quality"
printf '  vipsthumbnail %.2f s (%.1f ms/file)\n' "$mv" "$(awk -v t="$mv" -v n="$count" 'BEGIN {print t * 1000 / n}')"
printf '  salvor        %.2f s (%.1f ms/file)\n' "$mo" "$(awk -v t="$mo" -v n="$count" 'BEGIN {print t * 1000 / n}')"
printf '  ratio         %.3f (limit %s)\n' "$ratio" "$limit"
if awk -v r="$ratio" -v l="$limit" 'BEGIN {exit !(r <= l)}'; then echo "PASS"; else echo "FAIL"; [ -n "${BENCH_SMOKE:-}" ] || exit 1; fi
