#!/usr/bin/env bash
# Times the tools beside what they are measured against, on one generated
# MIDI file, and prints each one's time, peak resident memory and ratio:
#
#   smfmake  against csvmidi, both writing the MIDI file from the CSV that
#            smfdump prints of the generated file (the two outputs must be
#            identical)
#   smfinfo  against a whole-file read by the counting reader (genmidi
#            count), the least any summary of the file must cost
#   smfroll  the picture of the same file (time, memory, size of the SVG)
#
# With valgrind installed, the same pairs are also counted in instructions
# under callgrind on a smaller file: the stable measure, unlike seconds.
#
# Usage: bench/compare_tools.sh [build-dir] [megabytes] [tracks]
#   build-dir  a build configured with -DVARNIX_BUILD_BENCH=ON
#              -DCMAKE_BUILD_TYPE=Release (default: build-bench)
#   megabytes  size of the file (default 20: about 6.4 million events)
#   tracks     number of tracks (default 16)
# Needs midicsv and GNU time: apt-get install -y midicsv time
set -euo pipefail

build=${1:-build-bench}
megabytes=${2:-20}
tracks=${3:-16}
genmidi=$build/bench/genmidi
tools=$build/tools

for program in "$genmidi" "$tools/smfdump" "$tools/smfmake" "$tools/smfinfo" "$tools/smfroll"; do
  if [ ! -x "$program" ]; then
    echo "compare_tools: $program not found; build first:" >&2
    echo "  cmake -S . -B $build -DVARNIX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
    echo "  cmake --build $build -j2" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ] || ! command -v csvmidi >/dev/null; then
  echo "compare_tools: needs /usr/bin/time and csvmidi (apt-get install -y time midicsv)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure NAME OUTPUT COMMAND...: runs the command with standard output to
# OUTPUT and records "seconds peak-KB" in $work/NAME.time.
measure() {
  local name=$1 output=$2
  shift 2
  /usr/bin/time -o "$work/$name.time" -f '%e %M' "$@" >"$output"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
memory() { cut -d' ' -f2 "$work/$1.time"; }
# row NAME BASE: one line of the table, the time as a multiple of BASE's.
row() {
  awk -v name="$1" -v s="$(seconds "$1")" -v m="$(memory "$1")" -v base="$(seconds "$2")" 'BEGIN {
    if (s <= 0) s = 0.005; if (base <= 0) base = 0.005
    printf "%-9s %9.2f %11d %12.2f\n", name, s, m, s / base }'
}

echo "generating $megabytes MB in $tracks tracks ..."
"$genmidi" write "$work/song.mid" "$megabytes" "$tracks"
"$tools/smfdump" "$work/song.mid" >"$work/song.csv"
printf 'file: %d bytes; its CSV: %d bytes\n\n' "$(stat -c %s "$work/song.mid")" \
  "$(stat -c %s "$work/song.csv")"

measure csvmidi /dev/null csvmidi "$work/song.csv" "$work/csvmidi.mid"
measure smfmake /dev/null "$tools/smfmake" "$work/song.csv" "$work/smfmake.mid"
measure count /dev/null "$genmidi" count "$work/song.mid"
measure smfinfo /dev/null "$tools/smfinfo" "$work/song.mid"
measure smfroll /dev/null "$tools/smfroll" "$work/song.mid" "$work/song.svg"

if cmp -s "$work/csvmidi.mid" "$work/smfmake.mid"; then same="identical"; else same="DIFFERENT"; fi
printf '%-9s %9s %11s %12s\n' program seconds "peak KB" "time / base"
row csvmidi csvmidi
row smfmake csvmidi
printf '(smfmake and csvmidi wrote %s files)\n\n' "$same"
row count count
row smfinfo count
echo
row smfroll count
printf '(the SVG: %d bytes)\n' "$(stat -c %s "$work/song.svg")"

if command -v valgrind >/dev/null; then
  echo
  echo "instructions under callgrind, 1 MB in $tracks tracks:"
  "$genmidi" write "$work/small.mid" 1 "$tracks"
  "$tools/smfdump" "$work/small.mid" >"$work/small.csv"
  # instructions COMMAND...: the program's total instruction count.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>"$work/callgrind.err"
    sed -n 's/^summary: //p' "$work/callgrind.out"
  }
  a=$(instructions csvmidi "$work/small.csv" "$work/c.mid")
  b=$(instructions "$tools/smfmake" "$work/small.csv" "$work/s.mid")
  c=$(instructions "$genmidi" count "$work/small.mid")
  d=$(instructions "$tools/smfinfo" "$work/small.mid")
  awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
    printf "csvmidi %14d\nsmfmake %14d  (%.2f of csvmidi)\n", a, b, b / a
    printf "count   %14d\nsmfinfo %14d  (%.2f times the whole-file read)\n", c, d, d / c }'
fi
