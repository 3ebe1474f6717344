#!/usr/bin/env bash
# PPMd decoding speed of this tree against the decoder of an earlier commit,
# both in one program (see ppmd_paired_main.cpp), so that both meet the same
# machine in the same minutes.
#
#   bench/ppmd_paired.sh [COMMIT]
#
# COMMIT defaults to 2bee306, the last change to PPMd before the work on
# speed, the decoder its goals are measured against. The program is built
# with $CXX (default g++) at -O3 under $WORK_DIR (default
# ${TMPDIR:-/tmp}/qv-ppmd-paired); QV_BENCH_ROUNDS sets the rounds (default
# 10). Run it pinned to an idle core (taskset) and in several processes: the
# ratios of one process move with where its model blocks land.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-2bee306}
cxx=${CXX:-g++}
work=${WORK_DIR:-${TMPDIR:-/tmp}/qv-ppmd-paired}
flags=(-std=c++20 -O3 -DNDEBUG -fno-exceptions -fno-rtti)

rm -rf "$work/earlier" "$work/obj"
mkdir -p "$work/earlier" "$work/obj/earlier" "$work/obj/current" "$work/obj/main"
git -C "$root" archive "$commit" ppmd base | tar -x -C "$work/earlier"

# The earlier decoder has no many-symbol call when its header lacks one.
many=0
grep -q ppmdDecodeSymbols "$work/earlier/ppmd/ppmd_decoder.h" && many=1

compile_variant() {  # name tree many
    local name=$1 tree=$2 m=$3 src
    for src in "$tree"/ppmd/*.cpp "$root/bench/ppmd_paired_variant.cpp"; do
        "$cxx" "${flags[@]}" -Dqv="qv_$name" -DQV_PAIRED_ENTRY="qv_paired_$name" \
            -DQV_PAIRED_MANY="$m" -I"$tree" -c "$src" \
            -o "$work/obj/$name/$(basename "$src" .cpp).o" &
    done
}
compile_variant earlier "$work/earlier" "$many"
compile_variant current "$root" 1
# The inputs are made by the test-side encoder of this tree.
for src in "$root"/ppmd/*.cpp "$root"/base/allocator.cpp \
    "$root"/tests/support/ppmd_test_encoder.cpp "$root"/tests/support/ppmd_sample_data.cpp \
    "$root"/bench/ppmd_paired_main.cpp; do
    "$cxx" "${flags[@]}" -I"$root" -c "$src" -o "$work/obj/main/$(basename "$src" .cpp).o" &
done
wait
"$cxx" "${flags[@]}" "$work"/obj/*/*.o -o "$work/ppmd_paired"

echo "earlier: $(git -C "$root" log -1 --format='%h %s' "$commit")"
echo "current: $(git -C "$root" describe --always --dirty)"
"$work/ppmd_paired"
