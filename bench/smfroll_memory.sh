#!/usr/bin/env bash
# Peak resident memory of smfroll beside the merging reader alone, on
# generated files of 20 MB and of `megabytes` (default 200) MB: smfroll keeps
# nothing per note, so its peak must stay that of the reading, whatever the
# file's size.  Also the time, both as SVG and as PNG, and the picture's size;
# then smfroll and smfinfo on a file of note-ons that no note-off ends.
#
#   bench/smfroll_memory.sh [build-dir] [megabytes] [tracks] [limit-kB]
#
#   build-dir  a build configured with -DVARNIX_BUILD_BENCH=ON
#              -DCMAKE_BUILD_TYPE=Release (default: build-bench)
#   tracks     number of tracks (default 16)
#   limit-kB   fail when smfroll's peak on the large file exceeds it
#              (default 65536)
# Needs GNU time: apt-get install -y time
set -euo pipefail
build=${1:-build-bench}
megabytes=${2:-200}
tracks=${3:-16}
limit=${4:-65536}
genmidi=$build/bench/genmidi
smfroll=$build/tools/smfroll
for program in "$genmidi" "$smfroll"; do
  [ -x "$program" ] || { echo "smfroll_memory: $program not found; build with -DVARNIX_BUILD_BENCH=ON" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "smfroll_memory: needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure OUTPUT COMMAND...: prints "seconds peak-kB".
measure() {
  local output=$1
  shift
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >"$output"
  cat "$work/time.txt"
}

printf '%-8s %-22s %9s %11s %12s\n' file program seconds "peak kB" "peak / merge"
for size in 20 "$megabytes"; do
  "$genmidi" write "$work/song.mid" "$size" "$tracks"
  read -r ms mk < <(measure /dev/null "$genmidi" merge "$work/song.mid")
  printf '%-8s %-22s %9.2f %11d %12.2f\n' "${size} MB" "genmidi merge" "$ms" "$mk" 1
  read -r ss sk < <(measure /dev/null "$smfroll" "$work/song.mid" "$work/song.svg")
  printf '%-8s %-22s %9.2f %11d %12.2f\n' "${size} MB" "smfroll (SVG)" "$ss" "$sk" "$(awk -v a="$sk" -v b="$mk" 'BEGIN { print a / b }')"
  png=""
  if "$smfroll" "$work/song.mid" -o "$work/song.png" 2>/dev/null; then
    read -r ps pk < <(measure /dev/null "$smfroll" "$work/song.mid" -o "$work/song.png")
    printf '%-8s %-22s %9.2f %11d %12.2f\n' "${size} MB" "smfroll -o PNG" "$ps" "$pk" "$(awk -v a="$pk" -v b="$mk" 'BEGIN { print a / b }')"
    png=", PNG $(stat -c %s "$work/song.png") bytes"
  fi
  printf '%-8s (SVG %d bytes%s)\n' "" "$(stat -c %s "$work/song.svg")" "$png"
  last=$sk
done

# A file of 5 million note-ons on one key and no note-off (15 MB): neither
# smfroll nor smfinfo keeps an entry per note still sounding.
smfinfo=$build/tools/smfinfo
python3 - "$work/noteons.mid" <<'PY'
import struct, sys
body = b"\x00\x90\x3c\x40" + b"\x01\x3c\x40" * 4999999 + b"\x00\xff\x2f\x00"
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(body)) + body)
PY
read -r ms mk < <(measure /dev/null "$genmidi" merge "$work/noteons.mid")
printf '%-8s %-22s %9.2f %11d %12.2f\n' "note-ons" "genmidi merge" "$ms" "$mk" 1
read -r ss sk < <(measure /dev/null "$smfroll" "$work/noteons.mid" "$work/noteons.svg")
printf '%-8s %-22s %9.2f %11d %12.2f\n' "note-ons" "smfroll (SVG)" "$ss" "$sk" "$(awk -v a="$sk" -v b="$mk" 'BEGIN { print a / b }')"
if [ -x "$smfinfo" ]; then
  read -r is ik < <(measure /dev/null "$smfinfo" "$work/noteons.mid")
  printf '%-8s %-22s %9.2f %11d %12.2f\n' "note-ons" "smfinfo" "$is" "$ik" "$(awk -v a="$ik" -v b="$mk" 'BEGIN { print a / b }')"
fi

if [ "$last" -gt "$limit" ]; then
  echo "smfroll_memory: smfroll's peak of $last kB on ${megabytes} MB exceeds $limit kB" >&2
  exit 1
fi
