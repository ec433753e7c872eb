#!/usr/bin/env bash
# Merged reading beside plain reading, on generated files of the same total
# size in 16, 64, 256 and 1024 tracks, side by side in one run:
#
#   plain    the counting reader (bench/genmidi count): one track after another
#   merged   the same counting over the merging reader (bench/genmidi merge)
#   smfdump  the whole file as CSV, and smfdump -m, merged with milliseconds
#
# Times are whole-process seconds, the median of RUNS runs taken in turn.
# Instructions per event are counted under valgrind's callgrind (stable from
# run to run) on a smaller file of the same shape.
#
# Usage: bench/compare_merger.sh [build-dir] [megabytes] [callgrind-megabytes] [runs]
#   build-dir  a build configured with -DVARNIX_BUILD_BENCH=ON
#              -DCMAKE_BUILD_TYPE=Release (default: build-bench)
#   megabytes  size of the timed files (default 10)
#   callgrind-megabytes  size of the counted files (default 1)
#   runs       timed runs per reader (default 5)
# Needs valgrind (apt-get install -y valgrind).
set -euo pipefail

build=${1:-build-bench}
megabytes=${2:-10}
cgmegabytes=${3:-1}
runs=${4:-5}
genmidi=$build/bench/genmidi
smfdump=$build/tools/smfdump

for program in "$genmidi" "$smfdump"; do
  if [ ! -x "$program" ]; then
    echo "compare_merger: $program not found; build first:" >&2
    echo "  cmake -S . -B $build -DVARNIX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
    echo "  cmake --build $build -j2 --target genmidi smfdump" >&2
    exit 2
  fi
done
if ! command -v valgrind >/dev/null; then
  echo "compare_merger: needs valgrind (apt-get install -y valgrind)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seconds COMMAND...: wall time of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# instructions COMMAND...: instructions the command executes under callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" 2>&1 >/dev/null |
    awk '/Collected/ { print $NF }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.0001; printf "%.2f", a / b }'; }

printf '%s MB files timed (median of %s runs), %s MB files under callgrind\n\n' \
  "$megabytes" "$runs" "$cgmegabytes"
printf '%6s %9s | %8s %8s %6s | %9s %9s %6s | %8s %8s %6s\n' \
  tracks events plain merged ratio "plain Ir" "merge Ir" ratio smfdump "-m" ratio
printf '%6s %9s | %8s %8s %6s | %9s %9s %6s | %8s %8s %6s\n' \
  "" "" seconds seconds "" "/event" "/event" "" seconds seconds ""

mergedcosts=()
for tracks in 16 64 256 1024; do
  file=$work/t$tracks.mid
  small=$work/t$tracks-small.mid
  "$genmidi" write "$file" "$megabytes" "$tracks"
  "$genmidi" write "$small" "$cgmegabytes" "$tracks"
  events=$("$genmidi" count "$file" | cut -d' ' -f1)
  mergedevents=$("$genmidi" merge "$file" | cut -d' ' -f1)
  if [ "$events" != "$mergedevents" ]; then
    echo "compare_merger: $tracks tracks: plain read $events events, merged $mergedevents" >&2
    exit 1
  fi
  : >"$work/plain" >"$work/merged" >"$work/dump" >"$work/dumpm"
  for _ in $(seq "$runs"); do
    seconds "$genmidi" count "$file" >>"$work/plain"
    seconds "$genmidi" merge "$file" >>"$work/merged"
    seconds "$smfdump" "$file" >>"$work/dump"
    seconds "$smfdump" -m "$file" >>"$work/dumpm"
  done
  plain=$(median <"$work/plain")
  merged=$(median <"$work/merged")
  dump=$(median <"$work/dump")
  dumpm=$(median <"$work/dumpm")
  smallevents=$("$genmidi" count "$small" | cut -d' ' -f1)
  plainir=$(( $(instructions "$genmidi" count "$small") / smallevents ))
  mergeir=$(( $(instructions "$genmidi" merge "$small") / smallevents ))
  mergedcosts+=("$mergeir")
  printf '%6d %9d | %8.3f %8.3f %6s | %9d %9d %6s | %8.3f %8.3f %6s\n' \
    "$tracks" "$events" "$plain" "$merged" "$(ratio "$merged" "$plain")" \
    "$plainir" "$mergeir" "$(ratio "$mergeir" "$plainir")" \
    "$dump" "$dumpm" "$(ratio "$dumpm" "$dump")"
  rm -f "$file" "$small"
done

printf '\nmerged instructions per event, largest over smallest across the track counts: %s\n' \
  "$(printf '%s\n' "${mergedcosts[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[NR] / v[1] }')"
