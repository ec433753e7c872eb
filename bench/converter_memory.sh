#!/usr/bin/env bash
# Peak resident memory of tonquil on a large ring tone: the converter streams
# its input and output, so the peak must not grow with the input.
#
#   bench/converter_memory.sh path/to/tonquil [megabytes] [limit-kB]
#
# Converts generated ring tones of 1 MB and of `megabytes` (default 50) MB and
# prints the maximum resident set size of each run; fails when the large one
# exceeds `limit-kB` (default 8192).
set -euo pipefail
tonquil=${1:?usage: $0 path/to/tonquil [megabytes] [limit-kB]}
megabytes=${2:-50}
limit=${3:-8192}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A melody of the given size in MB: every kind of note, pauses, dots, sharps.
generate() {
  awk -v size=$(($1 * 1000000)) 'BEGIN {
    split("c 16d#6 e. 4p f# 32g7 a 8h. p 2c.6.", notes, " ")
    printf "Generated melody:d=8,o=5,b=140:"
    written = 31
    for (i = 0; written < size; i++) {
      note = (i ? "," : "") notes[i % 10 + 1]
      printf "%s", note
      written += length(note)
    }
    printf "\n"
  }' > "$2"
}

peak() {
  /usr/bin/time -v "$tonquil" "$1" "$work/out.mid" 2>"$work/time.txt" >/dev/null
  sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt"
}

generate 1 "$work/small.txt"
generate "$megabytes" "$work/large.txt"
small=$(peak "$work/small.txt")
large=$(peak "$work/large.txt")
echo "ring tone of $(stat -c %s "$work/small.txt") bytes: peak resident ${small} kB"
echo "ring tone of $(stat -c %s "$work/large.txt") bytes: peak resident ${large} kB," \
  "MIDI file of $(stat -c %s "$work/out.mid") bytes"
if [ "$large" -gt "$limit" ]; then
  echo "FAIL: peak resident memory ${large} kB exceeds ${limit} kB" >&2
  exit 1
fi
echo "OK: below ${limit} kB"
