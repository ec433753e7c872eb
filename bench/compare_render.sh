#!/usr/bin/env bash
# smfrender beside FluidSynth's own file renderer, side by side in one run:
#
#   smfrender   smfrender -q -s SOUNDFONT -r 44100 FILE out.wav
#   fluidsynth  fluidsynth -ni -q -r 44100 -F out.wav SOUNDFONT FILE
#
# on the same sound font, rate and file: a long real file (the corpus's
# test-all-gs-sounds.mid, about an hour of music) and the generated 13 MB
# file in 64 tracks (bench/genmidi.h; about half an hour of dense
# polyphony).  Both write 16-bit WAV.  Times are the whole process
# (bench/rusage.cpp): processor time (user and system, the steadier figure
# on a shared machine; the ratio uses it) and wall time, each the median of
# RUNS runs taken in turn; the speed beside real time is the length of the
# audio over the wall time.  Peak resident memory is the largest of the
# runs, beside its bound: the sound font's size plus 32 MB.  Instruction
# counts under valgrind's callgrind, stable from run to run where times on a
# shared machine are not, on a short real file (test-all-gm-sounds.mid).
#
# Usage: bench/compare_render.sh [-r RUNS] [-s SOUNDFONT] [-n] [build-dir]
#   build-dir     a build with smfrender and the bench programs (default
#                 build/bench): cmake --preset bench && cmake --build build/bench -j2
#   -r RUNS       timed runs per command and file (default 3; the generated
#                 file takes minutes a run)
#   -s SOUNDFONT  default /usr/share/sounds/sf2/TimGM6mb.sf2
#   -n            no callgrind section
# Needs fluidsynth, and valgrind for the instruction counts
# (apt-get install fluidsynth timgm6mb-soundfont valgrind).
# Not part of CI: the figures depend on the machine.
set -euo pipefail

runs=3
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
callgrind=1
while getopts "r:s:n" opt; do
  case $opt in
    r) runs=$OPTARG ;;
    s) soundfont=$OPTARG ;;
    n) callgrind=0 ;;
    *) sed -n '2,31p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
shared=${VARNIX_SHARED_DIR:-$here/../../shared}
smfrender=$build/tools/smfrender
genmidi=$build/bench/genmidi
rusage=$build/bench/rusage
for program in "$smfrender" "$genmidi" "$rusage"; do
  [ -x "$program" ] || { echo "missing $program: build the bench preset with FluidSynth" >&2; exit 1; }
done
command -v fluidsynth >/dev/null || { echo "fluidsynth is not installed" >&2; exit 1; }
[ -f "$soundfont" ] || { echo "no sound font at $soundfont" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=()
real=$shared/corpus/midi/test-all-gs-sounds.mid
if [ -f "$real" ]; then files+=("$real"); else echo "(no corpus at $shared: the real file is left out)"; fi
"$genmidi" write "$work/generated-13MB-64tracks.mid" 13 64
files+=("$work/generated-13MB-64tracks.mid")

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
fontkb=$(( $(stat -c %s "$soundfont") / 1024 ))
boundkb=$(( fontkb + 32 * 1024 ))

printf 'sound font %s (%d KB): memory bound %d KB; %d runs each\n\n' "$soundfont" "$fontkb" "$boundkb" "$runs"
printf '%-32s %-11s %10s %10s %9s %9s %10s %s\n' file program cpu-ms wall-ms ratio realtime peak-KB bound
for file in "${files[@]}"; do
  : >"$work/ours" ; : >"$work/theirs"
  for ((i = 0; i < runs; i++)); do
    "$rusage" "$smfrender" -q -s "$soundfont" -r 44100 "$file" "$work/ours.wav" 2>/dev/null >>"$work/ours"
    "$rusage" fluidsynth -ni -q -r 44100 -F "$work/theirs.wav" "$soundfont" "$file" 2>/dev/null >>"$work/theirs"
  done
  # The audio's length from the WAV's size: 4 bytes a frame after the
  # 44-byte header.
  for who in ours theirs; do
    seconds=$(awk -v b="$(stat -c %s "$work/$who.wav")" 'BEGIN {printf "%.1f", (b - 44) / 4 / 44100}')
    cpu=$(awk '{print $2}' "$work/$who" | median)
    wall=$(awk '{print $1}' "$work/$who" | median)
    peak=$(awk '{print $3}' "$work/$who" | sort -n | tail -1)
    eval "${who}_cpu=$cpu ${who}_wall=$wall ${who}_peak=$peak ${who}_seconds=$seconds"
  done
  name=$(basename "$file")
  ratio=$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN {printf "%.3f", a / b}')
  for who in ours theirs; do
    eval "cpu=\$${who}_cpu wall=\$${who}_wall peak=\$${who}_peak seconds=\$${who}_seconds"
    label=$([ $who = ours ] && echo smfrender || echo fluidsynth)
    speed=$(awk -v s="$seconds" -v w="$wall" 'BEGIN {printf "%.0fx", s * 1000 / w}')
    shown=$([ $who = ours ] && echo "$ratio" || echo 1)
    within=$([ "$peak" -le "$boundkb" ] && echo within || echo OVER)
    printf '%-32s %-11s %10s %10s %9s %9s %10s %s (%ss of audio)\n' "$name" "$label" "$cpu" "$wall" \
      "$shown" "$speed" "$peak" "$within" "$seconds"
  done
done

short=$shared/corpus/midi/test-all-gm-sounds.mid
if [ "$callgrind" = 1 ] && command -v valgrind >/dev/null && [ -f "$short" ]; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/Collected/ {print $4}'
  }
  ours=$(count "$smfrender" -q -s "$soundfont" -r 44100 "$short" "$work/ours.wav")
  theirs=$(count fluidsynth -ni -q -r 44100 -F "$work/theirs.wav" "$soundfont" "$short")
  printf '\ninstructions (callgrind) on %s: smfrender %s, fluidsynth %s, ratio %s\n' \
    "$(basename "$short")" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.3f", a / b}')"
fi
