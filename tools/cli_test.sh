#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# corvane-check and corvane-triage as an admin runs them: exit statuses, --json, --commands.
set -uo pipefail
bin=$1 source=$2
dir=$(mktemp -d /tmp/corvane_cli_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
expect_status() { # expect_status N COMMAND...
    local want=$1; shift
    "$@" >"$dir/out" 2>&1
    local got=$?
    [ "$got" = "$want" ] || { cat "$dir/out"; fail "$* exited $got, not $want"; }
}
demo=$source/examples/demo-job/vbox_job.xml
expect_status 0 "$bin/corvane-check" "$demo"
printf '<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb><pf_guest_port>80</pf_guest_port></vbox_job>\n' >"$dir/warn.xml"
expect_status 0 "$bin/corvane-check" "$dir/warn.xml"
expect_status 2 "$bin/corvane-check" --strict "$dir/warn.xml"
printf '<vbox_job><os_name>Linux26</os_name></vbox_job>\n' >"$dir/bad.xml"
expect_status 1 "$bin/corvane-check" --json "$dir/bad.xml"
grep -q '"code":"memory-missing"' "$dir/out" || fail "--json lacks the finding"
expect_status 64 "$bin/corvane-check"
expect_status 0 "$bin/corvane-check" --commands "$demo" --host slot=/srv/s,extpack=yes
grep -q "^VBoxManage -q startvm kesta_[0-9a-f]* --type headless$" "$dir/out" || fail "no startvm"
grep -q "/srv/s/vm_image.vdi" "$dir/out" || fail "the slot path is not the host's"
expect_status 64 "$bin/corvane-check" --commands "$demo" --host colour=blue
mkfifo "$dir/fifo.xml"
expect_status 1 "$bin/corvane-check" "$dir/fifo.xml"
grep -q "not a regular file" "$dir/out" || fail "a FIFO is not refused as such"
mkdir -p "$dir/logs/a"
printf '2026-12-24 10:00:00 (1): corvane (7.3.26085): starting\n2026-12-24 10:00:01 (1): VM Premature Shutdown Detected.\n10:00:02 (1): called kesta_finish(194)\n' >"$dir/logs/a/stderr.txt"
expect_status 0 "$bin/corvane-triage" --csv "$dir/logs"
grep -q '^1,"premature-shutdown",' "$dir/out" || fail "triage csv"
expect_status 1 "$bin/corvane-triage" "$dir/missing"
echo ok
