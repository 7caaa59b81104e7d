#!/bin/sh
# A short, bounded run of the fuzzers, as `make test` runs them: every seed of fuzz/corpus,
# then 20 seconds of the parser fuzzer; every seed of fuzz/corpus-server, then 20 seconds of
# the server fuzzer.
# New inputs go to scratch directories, so the run leaves the corpora as they are; a crash
# leaves its input in the build directory and fails.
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
mkdir "$scratch/parser" "$scratch/server"
"$fuzzer" -max_total_time=20 -timeout=10 -print_final_stats=1 -dict="$here/http.dict" \
  -artifact_prefix="$build/fuzz/" "$scratch/parser" "$here/corpus"
server="$build/fuzz/server_fuzzer"
if [ -x "$server" ]; then
  "$server" -max_total_time=20 -timeout=10 -print_final_stats=1 \
    -dict="$here/http.dict" -artifact_prefix="$build/fuzz/server-" "$scratch/server" \
    "$here/corpus-server"
fi
