#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# Feeds known non-finite and out-of-range numbers through the real readers (the fuzz targets in
# strict mode, CORVANE_FUZZ_STRICT=1) and says for each whether the reader stores it ("PASSES")
# or refuses or clamps it ("refused"). Exits non-zero when any passes. Needs the fuzz build:
#   cmake --build build-fuzz --target fuzz_targets && fuzz/strict_values.sh [build-fuzz]
set -uo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/${1:-build-fuzz}/fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
check() { # target input
    printf '%s' "$2" > "$work/input"
    if CORVANE_FUZZ_STRICT=1 "$bin/$1_fuzz" -close_fd_mask=3 -artifact_prefix="$work/" \
        "$work/input" > "$work/log" 2>&1; then
        result=refused
    else
        result=PASSES
        passed=1
    fi
    printf '%-18s %-62s %s\n' "$1" "$(printf '%q' "$2" | cut -c1-62)" "$result"
}
for line in "nan 0 0 0" "inf 0 0 0" "-5 0 0 0" "0 -1 0 0" "1e400 0 0 0" "0 0 70000 0" "0 0 -3 0" \
    "0 0 0 -9" "0 0 0 99999"; do
    check state_files "$line"
done
for e in "job_duration>nan</job_duration>" "job_duration>inf</job_duration>" \
    "job_duration>-1</job_duration>" "minimum_checkpoint_interval>-5</minimum_checkpoint_interval>" \
    "minimum_checkpoint_interval>nan</minimum_checkpoint_interval>" \
    "pf_guest_port>70000</pf_guest_port>" "pf_host_port>-1</pf_host_port>"; do
    check job_file "<vbox_job><$e</vbox_job>"
done
# Every VBoxManage command is answered with the statistics text.
for c in 'c="-5"' 'c="1e308"/><x c="1e308"'; do
    check vbox_output $'log\x1e'"<C $c/>"
done
for e in "ncpus>nan</ncpus>" "checkpoint_period>inf</checkpoint_period>" \
    "wu_cpu_time>-inf</wu_cpu_time>" "fraction_done_end>nan</fraction_done_end>"; do
    check init_data "<app_init_data><$e</app_init_data>"
done
exit $passed
