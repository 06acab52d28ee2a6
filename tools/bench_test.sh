#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# The job test bench on a short job: the verdict is PASS, with the first checkpoint taken early
# and every part of the report printed.
set -euo pipefail
bin=$1 source=$2
out=$(mktemp -d /tmp/corvane_bench_test.XXXXXX)
trap 'rm -rf "$out"' EXIT
"$bin/corvane-bench" --checkpoint-soon --timeout 120 --out "$out/run" "$source/tools/testdata/short-job" >"$out/report.txt" 2>&1 || { cat "$out/report.txt"; exit 1; }
for part in "== the session" "== the commands corvane sent" "startvm" "== how it ended" \
    "finished-duration-passed" "ok   a checkpoint was taken" "PASS"; do
    grep -qF -- "$part" "$out/report.txt" || { echo "missing: $part"; cat "$out/report.txt"; exit 1; }
done
