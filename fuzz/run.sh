#!/usr/bin/env bash
# Runs the libFuzzer targets.
#
#   fuzz/run.sh [options] SECONDS [target...]
#
# Each target (default: every fuzz/<name>_fuzz.cpp) runs for SECONDS on a
# corpus folder outside the tree, $FUZZ_DIR/<name> (default
# /tmp/varnix-fuzz/<name>), which is seeded from fuzz/seeds/<name>,
# fuzz/regressions/<name> and the shared corpus (MIDI files get the option
# words that the replay tests use in front; ring-tone collections are split
# into one tune a file).  Targets run in parallel.
#
# Options:
#   -b DIR      build folder (default build-fuzz; configured and built with
#               clang++ and -DVARNIX_BUILD_FUZZ=ON when it lacks the targets)
#   -w N        libFuzzer workers per target (fork mode; default 1)
#   -s DIR      shared folder with corpus/ (default ../shared beside the tree)
#   -d DIR      corpus root (default $FUZZ_DIR or /tmp/varnix-fuzz)
#   -t          temporary corpus root, removed afterwards (for CI)
#
# The build runs FUZZ_JOBS compile jobs (default: every processor).
#
# Logs go to <root>/logs/<name>.log, findings to <root>/artifacts/<name>/.
# The summary lists executions, coverage and features per target; the exit
# status is 1 when any target found something.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(dirname "$here")"
build="$src/build-fuzz"
workers=1
shared="$src/../shared"
root="${FUZZ_DIR:-/tmp/varnix-fuzz}"
temporary=0
while getopts "b:w:s:d:t" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) workers=$OPTARG ;;
    s) shared=$OPTARG ;;
    d) root=$OPTARG ;;
    t) temporary=1 ;;
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ]; then sed -n '2,26p' "$0"; exit 2; fi
seconds=$1
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
if [ $temporary -eq 1 ]; then
  root=$(mktemp -d /tmp/varnix-fuzz.XXXXXX)
  trap 'rm -rf "$root"' EXIT
fi

# The option words put in front of plain MIDI files, as in fuzz/CMakeLists.txt.
words=$(sed -n 's/^set(VARNIX_FUZZ_OPTION_WORDS "\(.*\)")$/\1/p' "$here/CMakeLists.txt" | tr ',' ' ')

need_build=0
for n in "${targets[@]}"; do [ -x "$build/fuzz/${n}_fuzz" ] || need_build=1; done
if [ $need_build -eq 1 ] || [ -n "${FUZZ_REBUILD:-}" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNIX_BUILD_FUZZ=ON -DVARNIX_BUILD_TESTS=OFF -DVARNIX_BUILD_TOOLS=OFF \
    -DVARNIX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" >/dev/null
fi

# seed NAME: fills the corpus folder of NAME once, without duplicates.
seed() {
  local n=$1 dir="$root/$1" f w line i
  mkdir -p "$dir" "$root/artifacts/$n" "$root/logs"
  for d in "$here/seeds/$n" "$here/regressions/$n"; do
    [ -d "$d" ] && cp -n "$d"/* "$dir"/ 2>/dev/null || true
  done
  [ -e "$dir/.seeded" ] && return 0
  case $n in
    writer) ;;
    converter)
      i=0
      for f in "$shared"/corpus/ringtones/*.txt; do
        [ -f "$f" ] || continue
        while IFS= read -r line || [ -n "$line" ]; do
          i=$((i + 1))
          printf '%s\n' "$line" > "$dir/shared-$i"
        done < "$f"
      done ;;
    *)
      for f in "$shared"/corpus/midi/*.mid; do
        [ -f "$f" ] || continue
        for w in $words; do
          { printf "\\x${w:0:2}\\x${w:2:2}"; cat "$f"; } > "$dir/shared-$w-$(basename "$f")"
        done
      done ;;
  esac
  touch "$dir/.seeded"
}

run() {
  local n=$1 log="$root/logs/$1.log"
  local args=(-max_total_time="$seconds" -dict="$here/midi.dict" -close_fd_mask=3
              -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$root/artifacts/$n/")
  if [ "$workers" -gt 1 ]; then args+=(-fork="$workers"); fi
  "$build/fuzz/${n}_fuzz" "${args[@]}" "$root/$n" > "$log" 2>&1
}

mkdir -p "$root"
stamp="$root/.started-$$"
touch "$stamp"
pids=()
for n in "${targets[@]}"; do
  seed "$n"
  run "$n" &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-12s %14s %8s %8s %s\n' target executions cov ft findings
for n in "${targets[@]}"; do
  log="$root/logs/$n.log"
  if [ "$workers" -gt 1 ]; then  # fork mode: the totals are in the status lines
    execs=$(grep -aoE '^#[0-9]+:' "$log" | tail -1 | tr -d '#:')
  else
    execs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s+=$2} END {print s+0}')
  fi
  cov=$(grep -aoE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -aoE 'ft: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$root/artifacts/$n" -type f -newer "$stamp" | wc -l)
  printf '%-12s %14s %8s %8s %s\n' "$n" "${execs:-0}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -gt 0 ]; then
    status=1
    for f in $(find "$root/artifacts/$n" -type f -newer "$stamp"); do
      echo "  finding: $f"
      base64 -w0 "$f"; echo
    done
    grep -a -m1 -A12 -E 'ERROR|check failed' "$log" | sed 's/^/  /' || true
  fi
done
rm -f "$stamp"
exit $status
