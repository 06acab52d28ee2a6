#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# The job test bench on good and broken job folders, run against the real corvane on the
# stand-ins: each case is a job folder, the bench's options, its exit status and the verdict
# lines it must print (extended regular expressions, each matching a whole line). Every case
# also checks that the bench changed nothing in the job folder and left no process of the
# simulated VirtualBox behind.
#
#   tools/bench_test.sh BINDIR SOURCEDIR [CASE]
# Without CASE, every case in turn; CTest runs each case as a test of its own.
set -euo pipefail
bin=$1 source=$2 only=${3:-}
work=$(mktemp -d /tmp/corvane_bench_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
short=$source/tools/testdata/short-job

# A job folder of a few seconds of job time (too short for the bench's first checkpoint, at 19 s)
# or of none (the guest never ends): make_job DIR DURATION|forever [IMAGE-SOURCE|none|empty]
make_job() {
    local dir=$1 duration=$2 image=${3:-$short/vm_image.vdi}
    mkdir -p "$dir"
    {
        printf '<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>64</memory_size_mb>\n'
        [ "$duration" = forever ] || printf '  <job_duration>%s</job_duration>\n' "$duration"
        printf '</vbox_job>\n'
    } >"$dir/vbox_job.xml"
    case "$image" in
    none) ;;
    empty) : >"$dir/vm_image.vdi" ;;
    *) cp "$image" "$dir/vm_image.vdi" ;;
    esac
}

# What the job folder is: names, sizes, modes, times, and the content of what can be read.
fingerprint() {
    (cd "$1" && find . -printf '%P %y %s %m %T@\n' | sort &&
        find . -type f -readable -exec sha256sum {} + | sort)
}

# Processes of the simulated VirtualBox that still use the bench's state folder DIR/vbox.
leftovers() {
    local proc pid
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        [ "$pid" != "$$" ] || continue
        if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "VBOX_USER_HOME=$1/vbox"; then
            echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
        fi
    done
}

failures=0
# run_case NAME JOBDIR STATUS "OPTIONS..." PATTERN... : one row of the table.
run_case() {
    local case_name=$1 jobdir=$2 want_status=$3 options=$4
    shift 4
    [ -z "$only" ] || [ "$only" = "$case_name" ] || return 0
    local out=$work/out-$case_name before got=0 bad=""
    before=$(fingerprint "$jobdir")
    # shellcheck disable=SC2086 # the options are words
    "$bin/corvane-bench" $options --out "$out" "$jobdir" >"$work/$case_name.txt" 2>&1 || got=$?
    [ "$got" = "$want_status" ] || bad="$bad; exit status $got, not $want_status"
    local pattern
    for pattern in "$@"; do
        grep -Eqx -- "$pattern" "$work/$case_name.txt" || bad="$bad; no line /$pattern/"
    done
    [ "$(fingerprint "$jobdir")" = "$before" ] || bad="$bad; the job folder changed"
    local left
    left=$(leftovers "$out")
    [ -z "$left" ] || bad="$bad; left running: $left"
    if [ -n "$bad" ]; then
        echo "FAIL $case_name${bad}"
        sed 's/^/     /' "$work/$case_name.txt"
        failures=$((failures + 1))
    else
        echo "ok   $case_name"
    fi
}

ok='   ok   '
fail='   FAIL '
every_step_of_the_demo=(
    "${ok}the machine booted \(Booting from Hard Disk\)"
    "${ok}suspend: the machine was paused"
    "${ok}resume: the machine ran again"
    "${ok}network off and on: the machine's link went down and up again"
    "${ok}a checkpoint was taken \(snapshot kesta_[0-9]+\)"
    "${ok}quit: run 1 ended with a temporary exit"
    "${ok}the restart restored the checkpoint"
    "${ok}the job finished \(kesta_finish_called\)"
    "${ok}no VM process is left"
    "   PASS   \(everything is in .*\)"
)
# The project's own demo job, as shipped, without options: it passes the first time.
run_case demo "$source/examples/demo-job" 0 "" "${every_step_of_the_demo[@]}"

# The short job (no network) with the options of older command lines, and the host's processor
# features described as corvane-check takes them: corvane sees them in the init data.
run_case short-job "$short" 0 "--checkpoint-soon --timeout 120 --host features=sse2+vmx" \
    "== the commands corvane sent .*" "VBoxManage -q startvm .*" ".*finished-duration-passed" \
    "${ok}a checkpoint was taken \(snapshot kesta_[0-9]+\)" \
    "   --   network off and on: the job has no network to switch" \
    "${ok}the restart restored the checkpoint" "${ok}the job finished \(kesta_finish_called\)" \
    "   PASS   \(everything is in .*\)"
if [ -z "$only" ] || [ "$only" = short-job ]; then
    grep -q '<p_features>sse2 vmx</p_features>' "$work/out-short-job/slot/init_data.xml" ||
        { echo "FAIL short-job: the init data lacks the features given"; failures=$((failures + 1)); }
fi

# Broken job folders: the bench runs them and fails them, for the reason that holds, and makes
# up nothing: no disk image is created, and an empty or unreadable one does not boot.
make_job "$work/no-image" 5 none
run_case no-image "$work/no-image" 1 "" \
    "   vm_image.vdi: missing" \
    "${fail}the machine did not boot: no VM was started; the job's vm_image.vdi is missing" \
    "${fail}no checkpoint was taken .*" "${fail}the job did not finish: .*outcome=exited.*" \
    "${ok}no VM process is left" "   FAIL   \(everything is in .*\)"
if [ -z "$only" ] || [ "$only" = no-image ]; then
    ! grep -q '^   vm_image.vdi: dated' "$work/no-image.txt" ||
        { echo "FAIL no-image: the bench touched an image it does not have"; failures=$((failures + 1)); }
fi
make_job "$work/empty-image" 5 empty
run_case empty-image "$work/empty-image" 1 "" \
    "${fail}the machine did not boot: its BIOS found no bootable medium; the job's vm_image.vdi is empty \(0 bytes\)" \
    "   FAIL   \(everything is in .*\)"
make_job "$work/unreadable-image" 5
chmod 000 "$work/unreadable-image/vm_image.vdi"
# Root copies it (mode and all) and the guest cannot read the copy; anyone else cannot copy it.
run_case unreadable-image "$work/unreadable-image" 1 "" \
    "${fail}the machine did not boot: .*; the job's vm_image.vdi is not readable \(mode 0000\)" \
    "   FAIL   \(everything is in .*\)"

# A good job that ends before the bench's first checkpoint: the quit and the restart are not
# tried, and the verdict says so; so with a session whose quit comes after the job's end.
make_job "$work/too-short" 5
run_case ends-before-checkpoint "$work/too-short" 1 "" \
    "${ok}the machine booted \(Booting from Hard Disk\)" \
    "${fail}no checkpoint was taken .*" \
    "${fail}quit: not tried: the job had finished before it, so the restart was not tried either" \
    "${ok}the job finished \(kesta_finish_called\)" "   FAIL   \(everything is in .*\)"
printf 'at 2s run 1 suspend\nat 3s run 1 resume\nat 40s run 1 quit\n' >"$work/late-quit.txt"
run_case quit-after-the-end "$work/too-short" 1 "--script $work/late-quit.txt" \
    "${ok}suspend: the machine was paused" \
    "${fail}quit: not tried: the job had finished before it, so the restart was not tried either" \
    "   FAIL   \(everything is in .*\)"
printf 'at 2s run 1 suspend\nat 3s run 1 resume\n' >"$work/no-quit.txt"
run_case session-without-quit "$work/too-short" 1 "--script $work/no-quit.txt" \
    "${fail}the restart was not tried: the session has no quit" "   FAIL   \(everything is in .*\)"

# A job that never ends: the session times out, and the machine corvane left running when the
# client killed it is powered off by the bench.
make_job "$work/forever" forever
run_case timeout "$work/forever" 1 "--timeout 8" \
    "   the machine .* still ran: powered off by the bench" \
    "${fail}the job did not finish: the session timed out after 8 s" \
    "${ok}no VM process is left" "   FAIL   \(everything is in .*\)"

# Set-up errors: an output folder inside the job folder (nothing is made there), or around it.
if [ -z "$only" ] || [ "$only" = setup ]; then
    status=0
    "$bin/corvane-bench" --out "$work/too-short/out" "$work/too-short" >"$work/setup.txt" 2>&1 ||
        status=$?
    if [ "$status" != 2 ] || [ -e "$work/too-short/out" ] ||
        ! grep -q "^corvane-bench: the output folder .* lies in the job folder" "$work/setup.txt"; then
        echo "FAIL setup: output folder in the job folder (status $status)"
        cat "$work/setup.txt"
        failures=$((failures + 1))
    fi
    status=0
    "$bin/corvane-bench" --out "$work" "$work/too-short" >"$work/setup.txt" 2>&1 || status=$?
    if [ "$status" != 2 ] || [ ! -f "$work/too-short/vbox_job.xml" ]; then
        echo "FAIL setup: job folder in the output folder (status $status)"
        cat "$work/setup.txt"
        failures=$((failures + 1))
    fi
    [ "$failures" != 0 ] || echo "ok   setup"
fi

[ "$failures" = 0 ]
