#!/usr/bin/env bash
# Reads one generated MIDI file with four readers, side by side, and prints
# each one's time, speed and peak resident memory:
#
#   varnix     the counting reader of the benchmark (bench/genmidi count)
#   smfdump    the whole file as CSV (to /dev/null)
#   midicsv    the same CSV (checked to be identical to smfdump's)
#   mido       python3-mido, iterating over every message of every track
#
# Then it reads a file ten times as large with the counting reader and with
# smfdump, to show that their memory does not grow with the file.
#
# Usage: bench/compare_readers.sh [build-dir] [megabytes] [tracks]
#   build-dir  a build configured with -DVARNIX_BUILD_BENCH=ON
#              -DCMAKE_BUILD_TYPE=Release (default: build-bench)
#   megabytes  size of the file (default 20: about 6.4 million events)
#   tracks     number of tracks (default 16)
# Needs midicsv, python3-mido and GNU time (/usr/bin/time):
#   apt-get install -y midicsv python3-mido time
set -euo pipefail

build=${1:-build-bench}
megabytes=${2:-20}
tracks=${3:-16}
genmidi=$build/bench/genmidi
smfdump=$build/tools/smfdump

for program in "$genmidi" "$smfdump"; do
  if [ ! -x "$program" ]; then
    echo "compare_readers: $program not found; build first:" >&2
    echo "  cmake -S . -B $build -DVARNIX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
    echo "  cmake --build $build -j8" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ] || ! command -v midicsv >/dev/null; then
  echo "compare_readers: needs /usr/bin/time and midicsv (apt-get install -y time midicsv)" >&2
  exit 2
fi
# The Debian module belongs to the system's python3, which may not be first
# on the PATH.
python=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import mido' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "compare_readers: needs python3-mido (apt-get install -y python3-mido)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/generated.mid
big=$work/generated-large.mid
cat >"$work/mido_count.py" <<'EOF'
import sys
import mido

count = 0
for track in mido.MidiFile(sys.argv[1]).tracks:
    for message in track:
        count += 1
print(count)
EOF

echo "generating $megabytes MB in $tracks tracks ..."
"$genmidi" write "$file" "$megabytes" "$tracks"
bytes=$(stat -c %s "$file")

# measure NAME OUTPUT COMMAND...: runs the command with standard output to
# OUTPUT and records "seconds peak-KB" in $work/NAME.time.
measure() {
  local name=$1 output=$2
  shift 2
  /usr/bin/time -o "$work/$name.time" -f '%e %M' "$@" >"$output"
}

measure varnix "$work/varnix.out" "$genmidi" count "$file"
measure smfdump /dev/null "$smfdump" "$file"
measure midicsv /dev/null midicsv "$file"
measure mido "$work/mido.out" "$python" "$work/mido_count.py" "$file"

if cmp -s <("$smfdump" "$file") <(midicsv "$file"); then
  same="identical"
else
  same="DIFFERENT"
fi

seconds() { cut -d' ' -f1 "$work/$1.time"; }
memory() { cut -d' ' -f2 "$work/$1.time"; }

echo
printf 'file: %d bytes, %d tracks; varnix counted %s events, mido %s messages\n' \
  "$bytes" "$tracks" "$(cut -d' ' -f1 "$work/varnix.out")" "$(cat "$work/mido.out")"
printf 'smfdump and midicsv output: %s\n\n' "$same"
printf '%-9s %9s %10s %11s %16s\n' reader seconds "MB/s" "peak KB" "time / varnix"
for name in varnix smfdump midicsv mido; do
  awk -v name="$name" -v s="$(seconds "$name")" -v m="$(memory "$name")" \
      -v base="$(seconds varnix)" -v bytes="$bytes" 'BEGIN {
    if (s <= 0) s = 0.005; if (base <= 0) base = 0.005
    printf "%-9s %9.2f %10.1f %11d %16.1f\n", name, s, bytes / 1e6 / s, m, s / base }'
done
awk -v a="$(seconds midicsv)" -v b="$(seconds smfdump)" 'BEGIN {
  if (b <= 0) b = 0.005
  printf "\nsmfdump is %.2f times as fast as midicsv for the same output\n", a / b }'

echo
echo "memory against file size: generating $((megabytes * 10)) MB ..."
"$genmidi" write "$big" $((megabytes * 10)) "$tracks"
measure varnix-large /dev/null "$genmidi" count "$big"
measure smfdump-large /dev/null "$smfdump" "$big"
printf '%-9s %14s %14s\n' reader "$megabytes MB: KB" "$((megabytes * 10)) MB: KB"
printf '%-9s %14d %14d\n' varnix "$(memory varnix)" "$(memory varnix-large)"
printf '%-9s %14d %14d\n' smfdump "$(memory smfdump)" "$(memory smfdump-large)"
printf '(%s MB read by the counting reader in %.2f s)\n' $((megabytes * 10)) "$(seconds varnix-large)"
