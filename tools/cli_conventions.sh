#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# The command-line conventions of every program on PATH, as a table of command lines: for each
# tool --help and -h (usage on standard output, status 0), --version ("NAME VERSION"), a wrong
# option ("NAME: unrecognized option 'X'" and the Try line on standard error, status 64), "--"
# (what follows is an operand), an error writing standard output (reported, status 1), and the
# tool's usage errors of its own (options that exclude each other, a missing operand). corvane
# takes --help, -h and --version the same way; it ignores options it does not know, which the
# end-to-end tests check.
#
#   tools/cli_conventions.sh BINDIR VERSION
# BINDIR holds corvane, corvane-check, corvane-triage, corvane-bench, corvane-guest and
# kesta_client_sim (a build's bin/ or an installed usr/bin/). Prints one line per command line and exits 1 when
# any of them does not behave.
set -uo pipefail
bin=$(cd "$1" && pwd) version=$2
dir=$(mktemp -d /tmp/corvane_cli_conventions.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0

# row TOOL STATUS STDOUT STDERR ARG... : runs BINDIR/TOOL ARG... and checks its status and the
# first line of its standard output and error against the extended regular expressions STDOUT
# and STDERR ("" for nothing at all). An ARG ">/dev/full" sends standard output there.
row() {
    local tool=$1 status=$2 out=$3 err=$4
    shift 4
    local args=() full=0
    for a in "$@"; do
        if [ "$a" = ">/dev/full" ]; then full=1; else args+=("$a"); fi
    done
    local got
    if [ "$full" = 1 ]; then
        (cd "$dir" && "$bin/$tool" "${args[@]}" >/dev/full 2>"$dir/err" </dev/null)
        got=$?
        : >"$dir/out"
    else
        (cd "$dir" && "$bin/$tool" "${args[@]}" >"$dir/out" 2>"$dir/err" </dev/null)
        got=$?
    fi
    local verdict=ok why=""
    [ "$got" = "$status" ] || { verdict=FAIL; why="status $got, not $status"; }
    check_stream "$out" "$dir/out" stdout || { verdict=FAIL; why="$why $reason"; }
    check_stream "$err" "$dir/err" stderr || { verdict=FAIL; why="$why $reason"; }
    printf '%-4s %-62s %3s %s\n' "$verdict" "$tool ${*:-}" "$got" "$why"
    if [ "$verdict" != ok ]; then
        failures=$((failures + 1))
        sed 's/^/     stdout: /' "$dir/out" | head -5
        sed 's/^/     stderr: /' "$dir/err" | head -5
    fi
}
reason=""
check_stream() { # PATTERN FILE NAME
    if [ -z "$1" ]; then
        [ ! -s "$2" ] || { reason="$3 not empty"; return 1; }
    else
        head -1 "$2" | grep -Eq -- "$1" || { reason="$3 first line not /$1/"; return 1; }
    fi
}

echo "== command lines ($bin, version $version)"
try_line() { echo "^Try '$1 --help' for more information\.\$"; }
for tool in corvane corvane-check corvane-triage corvane-bench corvane-guest kesta_client_sim; do
    row "$tool" 0 "^Usage: $tool " "" --help
    row "$tool" 0 "^Usage: $tool " "" -h
    row "$tool" 0 "^$tool $version\$" "" --version
    row "$tool" 1 "" "^$tool: write error: No space left on device\$" --version ">/dev/full"
    row "$tool" 1 "" "^$tool: write error: No space left on device\$" --help ">/dev/full"
    [ "$tool" = corvane ] && continue  # it ignores what it does not know
    row "$tool" 64 "" "^$tool: unrecognized option '--no-such-option'\$" --no-such-option
    row "$tool" 64 "" "^$tool: unrecognized option '--no-such-option=1'\$" --no-such-option=1
    row "$tool" 64 "" "^$tool: option '--version' doesn't allow an argument\$|^$tool: unrecognized option '--version=1'\$" --version=1
done
# The Try line follows every usage error.
(cd "$dir" && "$bin/corvane-check" --no-such-option 2>&1 | sed -n 2p) >"$dir/try"
grep -Eq "$(try_line corvane-check)" "$dir/try" || { echo "FAIL no Try line"; failures=$((failures + 1)); }

# "--" ends the options: what follows is an operand, whatever it looks like.
row corvane-check 1 "^--json: error: cannot open the file" "" -- --json
row corvane-triage 1 " in all$" "^corvane-triage: --csv: No such file or directory\$" -- --csv
row corvane-bench 2 "" "^corvane-bench: --help holds no vbox_job.xml\$" -- --help
row kesta_client_sim 2 "" "" --slot "$dir/slot" --quiet -- --help
row corvane-guest 64 "" "^corvane-guest: FRACTION must be a number from 0 to 1, not '--5'\$" progress --file p -- --5
# Usage errors of each tool's own.
row corvane-check 64 "" "^corvane-check: missing JOBFILE\$"
row corvane-check 64 "" "^corvane-check: --strict and --commands exclude each other\$" --strict --commands x.xml
row corvane-check 64 "" "^corvane-check: --host goes with --commands\$" --host cpus=2 x.xml
row corvane-check 64 "" "^corvane-check: option '--host' requires an argument\$" x.xml --host
row corvane-triage 64 "" "^corvane-triage: missing PATH\$"
row corvane-triage 64 "" "^corvane-triage: --csv and --json exclude each other\$" --csv --json x
row corvane-bench 64 "" "^corvane-bench: missing JOBDIR\$"
row corvane-bench 64 "" "^corvane-bench: option '--out' requires an argument\$" x --out
row corvane-bench 64 "" "^corvane-bench: --host: the bench describes features only, not 'version'\$" --host version=7.0.20 x
row corvane-bench 64 "" "^corvane-bench: --host: 'vmx' is not key=value\$" --host=features=sse2,vmx x
row kesta_client_sim 64 "" "^kesta_client_sim: --slot DIR is required\$" -- true
row corvane-guest 64 "" "^corvane-guest: missing COMMAND \(read or progress\)\$"
row corvane-guest 64 "" "^corvane-guest: unknown command 'write' \(read or progress\)\$" write
row corvane-guest 64 "" "^corvane-guest: read takes at most one NAME\$" read A B
row corvane-guest 64 "" "^corvane-guest: NAME must be a variable name, not 'A=B'\$" read A=B
row corvane-guest 64 "" "^corvane-guest: --file goes with progress\$" read --file p
row corvane-guest 64 "" "^corvane-guest: progress needs --file PATH\$" progress 0.5
row corvane-guest 64 "" "^corvane-guest: missing FRACTION\$" progress --file p
row corvane-guest 64 "" "^corvane-guest: progress takes one FRACTION\$" progress --file p 0.5 0.6
row corvane-guest 64 "" "^corvane-guest: --device goes with read\$" progress --device d --file p 0.5
row corvane-guest 1 "" "^corvane-guest: no-image: No such file or directory\$" read --device no-image
row corvane-guest 0 "" "" progress --file p 0.5
# A value option also takes --name=VALUE.
row corvane-guest 1 "" "^corvane-guest: no-image: No such file or directory\$" read --device=no-image
row corvane-bench 64 "" "^corvane-bench: --timeout needs a number of seconds, not 'soon'\$" --timeout=soon x

if [ "$failures" -gt 0 ]; then
    echo "$failures command line(s) did not behave"
    exit 1
fi
echo "every command line behaves"
