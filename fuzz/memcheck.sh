#!/usr/bin/env bash
# Runs every fuzz replay (seeds, regressions and the shared corpus, as the
# fuzz_replay_* tests do) under valgrind memcheck: any memory error or any
# definitely or indirectly lost block fails.
#
#   fuzz/memcheck.sh [BUILD]     (an ordinary build without sanitizers with
#                                 the tests on; default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
list="$build/fuzz/replay-commands"
if [ ! -f "$list" ]; then
  echo "memcheck: $list not found; configure and build $build with the tests first" >&2
  exit 2
fi
command -v valgrind >/dev/null 2>&1 || { echo "memcheck: valgrind is not installed" >&2; exit 2; }
status=0
while read -r binary args; do
  [ -n "$binary" ] || continue
  log=$(mktemp)
  # shellcheck disable=SC2086  # the arguments are plain paths and words
  if valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
       --show-leak-kinds=definite,indirect --log-file="$log" \
       "$build/fuzz/$binary" $args >/dev/null 2>&1; then
    echo "memcheck $binary: $(grep -ao 'ERROR SUMMARY: [0-9]* errors' "$log"), $(grep -aoE 'definitely lost: [0-9,]+ bytes' "$log" || echo 'definitely lost: 0 bytes')"
  else
    status=1
    echo "memcheck $binary: FAILED"
    cat "$log"
  fi
  rm -f "$log"
done < "$list"
exit $status
