# Shell functions the benchmark scripts share; sourced, not run.
# Every bench: exit 2 when a tool, a build or root it needs is missing; with BENCH_SMOKE=1 (the short runs
# of the test suite, bench/CMakeLists.txt) its verdicts are printed but a missed target does not fail it.

# Exits with 2 unless every named tool is on PATH.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
    done
}

# Exits with 2 unless $1 is an executable salvor.
need_salvor() {
    [ -x "$1" ] || { echo "no salvor binary at $1 (build the salvor target first)" >&2; exit 2; }
}

# Exits with 2 unless $1 is an executable PhotoRec.
need_photorec() {
    [ -x "$1" ] || { echo "no PhotoRec at $1 (package testdisk)" >&2; exit 2; }
}

# Wall seconds (three decimals) the command takes, its standard output discarded.
seconds() {
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Five different 12-megapixel "photos" $1/photo1.jpg .. photo5.jpg (smooth areas plus sensor-like
# noise, about 7 MB each, as a camera writes them). Needs ImageMagick's convert.
make_camera_photos() {
    local i
    for i in 1 2 3 4 5; do
        convert -size 1000x750 plasma:fractal -seed "$i" -resize 4000x3000 -attenuate 0.4 +noise Gaussian \
            -quality 92 "$1/photo$i.jpg" &
    done
    wait
}
