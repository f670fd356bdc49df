#!/usr/bin/env bash
# Runs every fuzz target of a VZO_FUZZ build for the given number of seconds each.
# Usage: tests/fuzz/run_fuzzers.sh <build-dir> <seconds>
# Exit status: 0 when no target found a crash, leak or time-out; 1 otherwise; 2 on bad usage.
set -u
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
for source in "$here"/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  bin="$build/tests/fuzz/$target"
  if [ ! -x "$bin" ]; then
    echo "$target: not built in $build (configure with CXX=clang++ -DVZO_FUZZ=ON)" >&2
    status=1
    continue
  fi
  # New inputs go to a scratch directory; the checked-in seeds stay as they are.
  work=$(mktemp -d)
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$artifacts"
  echo "== $target: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" "$here/corpus/$target"; then
    echo "$target: FAILED (reproducers in $artifacts)" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
