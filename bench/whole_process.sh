#!/usr/bin/env bash
# Whole-process timing: `qvdec t` against `xz -t` on the very same raw LZMA2
# streams (64 MiB of text, 64 MiB of executables, 1 GiB of zeros), `qvdec t`
# of a 512 MiB stored folder, `qvdec l` of a small archive, and `qvdec x` and
# `unqv` extracting 100,000 small files beside a program that only creates
# them. Median wall-clock time of RUNS runs each, the programs run alternately.
#
#   bench/whole_process.sh [BUILD_DIR] [XZ]
#
# BUILD_DIR defaults to build/release (qvdec and bench/qvwholeinputs, built by
# the release preset). The xz to time against is the second argument, else
# $XZ, else the one on the PATH. Inputs go to $WORK_DIR (default
# ${TMPDIR:-/tmp}/qv-whole-process, about 1.2 GB) and are kept for later runs;
# the files are extracted to $WORK_DIR/out, so its file system is the one
# measured.
set -euo pipefail

build=${1:-build/release}
xz=${2:-${XZ:-xz}}
runs=${RUNS:-5}
work=${WORK_DIR:-${TMPDIR:-/tmp}/qv-whole-process}
qvdec=$build/qvdec

for program in "$qvdec" "$build/bench/qvwholeinputs"; do
    [[ -x $program ]] || { echo "missing $program (build the release preset)" >&2; exit 1; }
done
command -v "$xz" >/dev/null || { echo "no xz at '$xz'" >&2; exit 1; }

"$build/bench/qvwholeinputs" "$work"
# Absolute, for the extraction runs in a directory of their own.
build=$(cd "$build" && pwd)
work=$(cd "$work" && pwd)
qvdec=$build/qvdec

echo "qvdec: $qvdec"
echo "xz:    $(command -v "$xz")"
"$xz" --version | sed 's/^/       /'
echo "runs:  $runs (median)"
echo

# Seconds of one run of the command, its output discarded; a failed run stops
# the script.
# The clock is bash's own, so no timer process is counted.
seconds() {
    local start end
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mib() {
    awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", b / 1048576 }'
}

printf '| input | unpacked MiB | qvdec t s | xz -t s | qvdec MB/s | xz MB/s | ratio |\n'
printf '|---|---|---|---|---|---|---|\n'
for name in text exe zeros; do
    qv=$work/$name.qv
    xzfile=$work/$name.xz
    size=$("$xz" --robot -l "$xzfile" | awk '$1 == "totals" { print $5 }')
    # Warm the page cache and check both succeed before timing.
    seconds "$qvdec" t "$qv" >/dev/null
    seconds "$xz" -t "$xzfile" >/dev/null
    qvTimes=()
    xzTimes=()
    for ((i = 0; i < runs; ++i)); do
        qvTimes+=("$(seconds "$qvdec" t "$qv")")
        xzTimes+=("$(seconds "$xz" -t "$xzfile")")
    done
    qvMedian=$(printf '%s\n' "${qvTimes[@]}" | median)
    xzMedian=$(printf '%s\n' "${xzTimes[@]}" | median)
    awk -v n="$name" -v s="$size" -v q="$qvMedian" -v x="$xzMedian" 'BEGIN {
        printf "| %s | %.0f | %.3f | %.3f | %.0f | %.0f | %.2f |\n",
            n, s / 1048576, q, x, s / 1e6 / q, s / 1e6 / x, x / q }'
done
echo
echo "ratio: xz time / qvdec time (above 1: qvdec is faster)"
echo

stored=$work/stored.qv
seconds "$qvdec" t "$stored" >/dev/null
storedTimes=()
for ((i = 0; i < runs; ++i)); do storedTimes+=("$(seconds "$qvdec" t "$stored")"); done
storedMedian=$(printf '%s\n' "${storedTimes[@]}" | median)
awk -v m="$(mib "$stored")" -v s="$storedMedian" 'BEGIN {
    printf "qvdec t, %d MiB stored folder: %.3f s, %.2f GB/s (goal: 2 GB/s)\n",
        m, s, m * 1048576 / 1e9 / s }'

small=$work/small.qv
seconds "$qvdec" l "$small" >/dev/null
listTimes=()
for ((i = 0; i < runs * 4; ++i)); do listTimes+=("$(seconds "$qvdec" l "$small")"); done
listMedian=$(printf '%s\n' "${listTimes[@]}" | median)
true=$(type -P true)
trueTimes=()
for ((i = 0; i < runs * 4; ++i)); do trueTimes+=("$(seconds "$true")"); done
trueMedian=$(printf '%s\n' "${trueTimes[@]}" | median)
awk -v s="$listMedian" -v t="$trueMedian" 'BEGIN {
    printf "qvdec l, small archive: %.2f ms (goal: 3 ms); starting %s alone: %.2f ms\n",
        s * 1000, "true", t * 1000 }'

many=$work/many.qv
out=$work/out
unqv=$build/unqv/unqv
# Seconds of the command run in an emptied $out; the emptying is not counted.
inFreshOut() {
    rm -rf "$out"
    mkdir "$out"
    seconds env -C "$out" "$@"
}
inFreshOut "$qvdec" x "$many" >/dev/null
manyQv=()
manyUnqv=()
manyFloor=()
for ((i = 0; i < runs; ++i)); do
    manyQv+=("$(inFreshOut "$qvdec" x "$many")")
    [[ -x $unqv ]] && manyUnqv+=("$(inFreshOut "$unqv" -q "$many")")
    manyFloor+=("$(inFreshOut "$build/bench/qvwholeinputs" --create-files .)")
done
rm -rf "$out"
qvMany=$(printf '%s\n' "${manyQv[@]}" | median)
floorMany=$(printf '%s\n' "${manyFloor[@]}" | median)
unqvMany=-
[[ ${#manyUnqv[@]} -gt 0 ]] && unqvMany=$(printf '%s\n' "${manyUnqv[@]}" | median)
awk -v q="$qvMany" -v u="$unqvMany" -v f="$floorMany" 'BEGIN {
    printf "extracting 100,000 small files in 1,000 directories: qvdec x %.2f s, unqv %s s;" \
        " creating the same files alone %.2f s\n", q, (u == "-") ? u : sprintf("%.2f", u), f }'
