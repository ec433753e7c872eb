#!/usr/bin/env bash
# Files per second over a tree of many small files: the shared corpus
# (corpus/midi, damaged files among them) copied until the tree holds COUNT
# files, 500 to a folder.  Side by side on the same tree in one run:
#
#   smfdump -r TREE -j N     our batch, N threads, output to /dev/null
#   smfinfo -r TREE -j N     where smfinfo takes -r
#   midicsv, one process a file, N at a time (xargs -P N): what a batch of
#            the peer costs
#
# Each row gives the wall time, the files per second and the ratio of our
# rate to midicsv's at the same N.  The times are of one run on a shared
# machine: compare the ratios, which hold better than the seconds.
#
# Usage: bench/batch_files.sh [build-dir] [count] [threads...]
#   build-dir  a build of the tools (default: build)
#   count      files in the tree (default 100000)
#   threads    the values of N (default: 1 4 and the number of cores)
# Needs the corpus in ../shared (or VARNIX_SHARED_DIR), midicsv and bc.
set -euo pipefail

build=${1:-build}
count=${2:-100000}
shift $(( $# > 2 ? 2 : $# ))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 4 "$(nproc)")
shared=${VARNIX_SHARED_DIR:-$(dirname "$0")/../../shared}
corpus=$shared/corpus/midi
dump=$build/tools/smfdump
info=$build/tools/smfinfo

[ -x "$dump" ] || { echo "batch_files: $dump not found; build first (cmake --build $build)" >&2; exit 2; }
[ -d "$corpus" ] || { echo "batch_files: no corpus at $corpus (set VARNIX_SHARED_DIR)" >&2; exit 2; }
command -v midicsv >/dev/null || { echo "batch_files: needs midicsv (apt-get install -y midicsv)" >&2; exit 2; }

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# The tree: the corpus files in turn, 500 to a folder.
python3 - "$corpus" "$tree" "$count" <<'EOF'
import os, shutil, sys
corpus, tree, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus) if f.lower().endswith(".mid"))
for i in range(count):
    folder = os.path.join(tree, "%04d" % (i // 500))
    if i % 500 == 0:
        os.mkdir(folder)
    shutil.copyfile(files[i % len(files)], os.path.join(folder, "%06d.mid" % i))
EOF
made=$(find "$tree" -name '*.mid' | wc -l)
echo "tree: $made files copied from $corpus ($(du -sh "$tree" | cut -f1))"

now() { date +%s.%N; }
# Seconds of one command; a status of 1 (damaged files in the tree) is
# expected, anything else is a fault.
timed() {
  local start end status=0
  start=$(now)
  "$@" >/dev/null 2>&1 || status=$?
  end=$(now)
  if [ "$status" -gt 1 ]; then echo "batch_files: '$*' exited $status" >&2; exit 1; fi
  echo "$end - $start" | bc -l
}
midicsvall() {
  find "$tree" -name '*.mid' -print0 |
    xargs -0 -n 200 -P "$1" sh -c 'for f; do midicsv "$f" >/dev/null 2>&1; done; exit 0' sh
}
rate() { echo "$made / $1" | bc -l; }

withinfo=0
"$info" --help 2>/dev/null | grep -q -- '--recursive' && withinfo=1

printf '%-22s %8s %10s %12s %10s\n' program threads seconds files/s "vs midicsv"
for n in "${threads[@]}"; do
  peer=$(timed midicsvall "$n")
  peerrate=$(rate "$peer")
  ours=$(timed "$dump" -r "$tree" -j "$n")
  oursrate=$(rate "$ours")
  printf '%-22s %8d %10.2f %12.0f %10.2f\n' "smfdump -r" "$n" "$ours" "$oursrate" \
    "$(echo "$oursrate / $peerrate" | bc -l)"
  if [ "$withinfo" = 1 ]; then
    theirs=$(timed "$info" -r "$tree" -j "$n")
    inforate=$(rate "$theirs")
    printf '%-22s %8d %10.2f %12.0f %10.2f\n' "smfinfo -r" "$n" "$theirs" "$inforate" \
      "$(echo "$inforate / $peerrate" | bc -l)"
  fi
  printf '%-22s %8d %10.2f %12.0f %10.2f\n' "midicsv (a process)" "$n" "$peer" "$peerrate" 1
done
