#!/bin/sh
# A short, bounded run of the parser fuzzer, as `make test` runs it: every seed of
# fuzz/corpus, then 20 seconds of fuzzing. New inputs go to a scratch directory, so the run
# leaves fuzz/corpus as it is; a crash leaves its input in the build directory and fails.
# Usage: fuzz/run-short.sh BUILD_DIR   (a build configured with -DNETLACE_FUZZ=ON)
set -eu
build=${1:?usage: run-short.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
fuzzer="$build/fuzz/parser_fuzzer"
if [ ! -x "$fuzzer" ]; then
  echo "run-short.sh: $fuzzer is missing (configure with -DNETLACE_FUZZ=ON)" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time=20 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz/" "$scratch" "$here/corpus"
