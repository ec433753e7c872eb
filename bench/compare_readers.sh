#!/usr/bin/env bash
# Reading speed and memory, side by side in one run, on generated files
# (bench/genmidi.h: notes with running status, controllers, pitch bend, text,
# some system exclusive, tempo changes in the first track):
#
#   walker        the bare event walker of bench/walker.h: the whole file in
#                 memory; delta time, status, data skipped by their length
#   floor         the floor of a callback reader (bench/floorreader.h): the
#                 file in memory as the walker has it, and only what the
#                 reader's interface itself requires per event (a virtual
#                 readevent, time and event callback, the state callbacks
#                 read kept current, the stop flag, the track bounds)
#   reader        SmfReader, a subclass that only counts (bench/countingreader.h)
#   cursor        varnix::SmfCursor from the path, track after track,
#                 counting events (read-ahead blocks, no whole-file load)
#   cursor -ms    the same with milliseconds (the tempo map of all tracks)
#   cursor -m     the cursor merging every track in time order
#   floormerge    the same floor merging the tracks with a tournament
#   merger        SmfMerger, the same counting, every track merged in time order
#   libsmf        libsmf: smf_load, then smf_get_next_event to the end (what a
#                 user picks for merged reading elsewhere); if libsmf_walk was
#                 built (apt-get install libsmf-dev)
#   smfdump       the whole file as CSV, to /dev/null
#   smfdump -m    the same, merged, with milliseconds
#   midicsv, mido the same CSV by midicsv (checked to equal smfdump's) and
#                 python3-mido iterating every message, on the first file only,
#                 when installed
#
# Files: 20 MB in 16 tracks, 13 MB in 64 tracks, and 13 MB in 16, 256 and
# 1024 tracks beside the 64 (the merger's cost per event against the number of
# tracks).  Times are the whole process (bench/rusage.cpp): processor time
# (user and system, the steadier figure on a shared machine; the ratios use
# it) and wall time, each the median of RUNS runs taken in turn with the
# other commands of the same file; a command that takes longer than LIMIT
# seconds is stopped and shown as such.  Peak resident memory is the largest
# of the runs, also for a file ten times as large.  Instruction counts
# per event come from valgrind's callgrind on 1 MB files of the same kinds
# (they are stable from run to run, unlike times on a shared machine).
#
# Usage: bench/compare_readers.sh [-r RUNS] [-l LIMIT] [-n] [build-dir]
#   build-dir  a build of the bench preset (default build/bench):
#                cmake --preset bench && cmake --build build/bench -j2
#   -r RUNS    timed runs per command (default 5; libsmf, midicsv, mido once)
#   -l LIMIT   seconds after which a command is stopped (default 120)
#   -n         no callgrind section
# Needs valgrind for the instruction counts; libsmf-dev, midicsv and
# python3-mido for their rows:
#   apt-get install -y valgrind libsmf-dev midicsv python3-mido
# Not part of CI: the figures depend on the machine.
set -euo pipefail

runs=5
limit=120
callgrind=1
while getopts "r:l:n" opt; do
  case $opt in
    r) runs=$OPTARG ;;
    l) limit=$OPTARG ;;
    n) callgrind=0 ;;
    *) sed -n '2,40p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build/bench}
genmidi=$build/bench/genmidi
smfdump=$build/tools/smfdump
libsmf=$build/bench/libsmf_walk
rusage=$build/bench/rusage

for program in "$genmidi" "$smfdump" "$rusage"; do
  if [ ! -x "$program" ]; then
    echo "compare_readers: $program not found; build first:" >&2
    echo "  cmake --preset bench && cmake --build build/bench -j2" >&2
    exit 2
  fi
done
[ -x "$libsmf" ] || { libsmf=; echo "(libsmf_walk not built: apt-get install libsmf-dev, then rebuild)"; }
command -v valgrind >/dev/null || { callgrind=0; echo "(valgrind not installed: no instruction counts)"; }
midicsv=$(command -v midicsv || true)
python=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import mido' 2>/dev/null; then
    python=$candidate
    break
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/mido_count.py" <<'EOF'
import sys
import mido

count = 0
for track in mido.MidiFile(sys.argv[1]).tracks:
    for message in track:
        count += 1
print(count)
EOF

# The commands of one row: NAME, then the command line with FILE for the file.
rows=("walker|$genmidi walk FILE" "floor|$genmidi floor FILE" "cursor|$genmidi cursor FILE"
      "cursor -ms|$genmidi cursorms FILE" "cursor -m|$genmidi cursormerge FILE" "reader|$genmidi count FILE"
      "floormerge|$genmidi floormerge FILE" "merger|$genmidi merge FILE")
[ -n "$libsmf" ] && rows+=("libsmf|$libsmf FILE")
rows+=("smfdump|$smfdump FILE" "smfdump -m|$smfdump -m FILE")
slow=" libsmf midicsv mido "

# run NAME FILE: the row's command on FILE, output to $work/out.
command_of() {
  local name=$1 file=$2 entry
  for entry in "${rows[@]}" "midicsv|$midicsv FILE" "mido|$python $work/mido_count.py FILE"; do
    if [ "${entry%%|*}" = "$name" ]; then
      echo "${entry#*|}" | sed "s|FILE|$file|g"
      return
    fi
  done
}

# timed NAME FILE: "wall-ms cpu-ms peak-KB" of one run, or "-" when it
# failed or passed the limit.
timed() {
  local line
  # shellcheck disable=SC2046
  line=$(timeout "$limit" "$rusage" $(command_of "$1" "$2") 2>/dev/null) || { echo "-"; return; }
  [ "${line##* }" = 0 ] || { echo "-"; return; }
  echo "${line% *}"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR] = $1} END {print (NR ? a[int((NR + 1) / 2)] : "-")}'; }

# table FILE LABEL NAMES...: every command RUNS times in turn, then the
# medians of processor and wall time, the ratios of processor time, and the
# largest peak memory.
table() {
  local file=$1 label=$2 name i result
  shift 2
  local names=("$@")
  declare -A cpu wall kb failed
  for name in "${names[@]}"; do cpu[$name]=""; wall[$name]=""; kb[$name]=0; failed[$name]=0; done
  for ((i = 0; i < runs; i++)); do
    for name in "${names[@]}"; do
      if [[ $slow == *" $name "* ]] && [ "$i" -gt 0 ]; then continue; fi
      [ "${failed[$name]}" = 1 ] && continue
      result=$(timed "$name" "$file")
      if [ "$result" = "-" ]; then failed[$name]=1; continue; fi
      read -r w c k <<<"$result"
      wall[$name]+=" $w"
      cpu[$name]+=" $c"
      [ "$k" -gt "${kb[$name]}" ] && kb[$name]=$k
    done
  done
  local events walker reader
  events=$("$genmidi" walk "$file")
  # The floors are yardsticks only while they deliver what the reader and
  # the merger deliver: the same events and the same time() calls.
  if [ "$("$genmidi" floor "$file")" != "$("$genmidi" count "$file")" ] ||
     [ "$("$genmidi" floormerge "$file")" != "$("$genmidi" merge "$file")" ]; then
    echo "  the floor readers deliver DIFFERENT counts from the reader and merger"
  fi
  if [ "$("$genmidi" cursor "$file" 2>/dev/null)" != "$events" ] ||
     [ "$("$genmidi" cursormerge "$file" 2>/dev/null)" != "$events" ]; then
    echo "  the cursor delivers a DIFFERENT count from the walker"
  fi
  walker=$(echo "${cpu[walker]}" | median)
  reader=$(echo "${cpu[reader]}" | median)
  echo
  printf '%s: %d bytes, %d events\n' "$label" "$(stat -c %s "$file")" "$events"
  printf '  %-11s %9s %9s %9s %9s %10s\n' command "cpu ms" "wall ms" "/ walker" "/ reader" "peak KB"
  for name in "${names[@]}"; do
    local c w
    if [ "${failed[$name]}" = 1 ]; then c="-"; w="-"; else c=$(echo "${cpu[$name]}" | median); w=$(echo "${wall[$name]}" | median); fi
    awk -v n="$name" -v c="$c" -v w="$w" -v base="$walker" -v r="$reader" -v kb="${kb[$name]}" -v lim="$limit" 'BEGIN {
      if (c == "-") { printf "  %-11s %9s\n", n, "over " lim " s or failed"; exit }
      m = c < 1 ? 1 : c; b = base < 1 ? 1 : base; rr = r < 1 ? 1 : r
      printf "  %-11s %9.0f %9.0f %9.2f %9.2f %10d\n", n, c, w, m / b, m / rr, kb }'
    eval "cpu_${name//[^a-z]/_}=$c"
  done
  # What the CSV text itself costs beyond reading, plain and merged: the
  # rest of smfdump -m's extra time is the merger's own.
  awk -v c="${cpu_cursor:--}" -v cm="${cpu_cursor__m:--}" -v cms="${cpu_cursor__ms:--}" -v w="$walker" 'BEGIN {
    if (c != "-" && cm != "-" && c > 0) printf "  cursor -m / cursor: %.2f\n", cm / c
    if (c != "-" && cms != "-" && c > 0) printf "  cursor -ms / cursor: %.2f\n", cms / c }'
  awk -v r="${cpu_reader:--}" -v m="${cpu_merger:--}" -v s="${cpu_libsmf:--}" -v d="${cpu_smfdump:--}" -v dm="${cpu_smfdump__m:--}" 'BEGIN {
    if (m != "-" && s != "-" && m > 0) printf "  libsmf / merger: %.2f\n", s / m
    if (d != "-" && dm != "-" && d > 0) printf "  smfdump -m / smfdump: %.2f\n", dm / d
    if (r != "-" && m != "-" && d != "-" && dm != "-")
      printf "  CSV beyond reading: smfdump - reader %.0f ms, smfdump -m - merger %.0f ms\n", d - r, dm - m }'
}

# cpums NAME FILE: the median processor time of RUNS runs, "-" on failure.
cpums() {
  local all="" result i
  for ((i = 0; i < runs; i++)); do
    result=$(timed "$1" "$2")
    [ "$result" = "-" ] && { echo "-"; return; }
    read -r _ c _ <<<"$result"
    all+=" $c"
  done
  echo "$all" | median
}

# peak NAME FILE: peak resident kilobytes of one run.
peak() {
  local result
  result=$(timed "$1" "$2")
  [ "$result" = "-" ] && { echo "-"; return; }
  echo "${result##* }"
}

names=()
for entry in "${rows[@]}"; do names+=("${entry%%|*}"); done

echo "generating files ..."
"$genmidi" write "$work/a.mid" 20 16
"$genmidi" write "$work/b.mid" 13 64

first=("${names[@]}")
[ -n "$midicsv" ] && first+=(midicsv)
[ -n "$python" ] && first+=(mido)
table "$work/a.mid" "20 MB, 16 tracks" "${first[@]}"
if [ -n "$midicsv" ]; then
  if cmp -s <("$smfdump" "$work/a.mid") <("$midicsv" "$work/a.mid"); then
    echo "  smfdump and midicsv print the same text"
  else
    echo "  smfdump and midicsv print DIFFERENT text"
  fi
fi
table "$work/b.mid" "13 MB, 64 tracks" "${names[@]}"

# The merger's cost against the number of tracks, for the same total size.
echo
echo "13 MB in 16, 64, 256, 1024 tracks (processor ms, median of $runs; ns per event)"
printf '  %-7s %10s %10s %10s %10s %14s %14s %14s %10s\n' tracks events reader merger "cursor -m" "reader ns/ev" "merger ns/ev" \
  "cursor-m ns/ev" "/ 16 trk"
first16=
for tracks in 16 64 256 1024; do
  file=$work/s$tracks.mid
  if [ "$tracks" = 64 ]; then file=$work/b.mid; else "$genmidi" write "$file" 13 "$tracks"; fi
  r=$(cpums reader "$file")
  m=$(cpums merger "$file")
  cm=$(cpums "cursor -m" "$file")
  events=$("$genmidi" walk "$file")
  # The merged cursor's cost per event against its cost on 16 tracks.
  [ "$tracks" = 16 ] && first16=$(awk -v cm="$cm" -v e="$events" 'BEGIN { print cm == "-" ? "-" : cm * 1e6 / e }')
  awk -v t="$tracks" -v e="$events" -v r="$r" -v m="$m" -v cm="$cm" -v f="${first16:--}" '
    function ns(x) { return x == "-" ? "-" : sprintf("%.1f", x * 1e6 / e) }
    BEGIN {
      rel = (cm == "-" || f == "-" || f <= 0) ? "-" : sprintf("%.2f", cm * 1e6 / e / f)
      printf "  %-7s %10d %10s %10s %10s %14s %14s %14s %10s\n", t, e, r, m, cm, ns(r), ns(m), ns(cm), rel }'
  [ "$tracks" = 64 ] || rm -f "$file"
done

echo
echo "peak resident memory against file size (KB)"
"$genmidi" write "$work/large.mid" 200 16
printf '  %-8s %14s %14s\n' command "20 MB" "200 MB"
for name in reader merger cursor "cursor -m" smfdump; do
  printf '  %-8s %14s %14s\n' "$name" "$(peak "$name" "$work/a.mid")" "$(peak "$name" "$work/large.mid")"
done
rm -f "$work/large.mid"

if [ "$callgrind" = 1 ]; then
  echo
  echo "instructions per event under callgrind (1 MB files; the whole process)"
  printf '  %-16s %8s %7s %7s %7s %7s %7s %7s %7s %7s %11s %11s %11s %11s %11s\n' file events walker floor reader floorm \
    merger cursor "cur-ms" "cur-m" "reader/walk" "reader/flr" "merger/read" "merger/flrm" "cursor/walk"
  for tracks in 1 16 64 256 1024; do
    file=$work/c$tracks.mid
    "$genmidi" write "$file" 1 "$tracks"
    events=$("$genmidi" walk "$file")
    declare -A ir=()
    for name in walker floor reader floormerge merger cursor "cursor -ms" "cursor -m"; do
      out=$work/callgrind.out
      # shellcheck disable=SC2046
      if timeout "$((limit * 3))" valgrind --tool=callgrind --callgrind-out-file="$out" \
           $(command_of "$name" "$file") >/dev/null 2>"$work/valgrind.log"; then
        ir[$name]=$(grep -E '^(summary|totals):' "$out" | head -1 | awk '{print $2}')
      else
        ir[$name]=-
      fi
    done
    awk -v f="1 MB, $tracks tracks" -v e="$events" -v w="${ir[walker]}" -v fl="${ir[floor]}" -v r="${ir[reader]}" \
        -v fm="${ir[floormerge]}" -v m="${ir[merger]}" -v c="${ir[cursor]}" -v cms="${ir[cursor -ms]}" \
        -v cm="${ir[cursor -m]}" '
      function per(x) { return x == "-" ? "-" : sprintf("%.0f", x / e) }
      function ratio(x, y) { return x == "-" || y == "-" ? "-" : sprintf("%.2f", x / y) }
      BEGIN {
        printf "  %-16s %8d %7s %7s %7s %7s %7s %7s %7s %7s %11s %11s %11s %11s %11s\n", f, e, per(w), per(fl), per(r),
          per(fm), per(m), per(c), per(cms), per(cm), ratio(r, w), ratio(r, fl), ratio(m, r), ratio(m, fm), ratio(c, w) }'
    rm -f "$file"
  done
fi
