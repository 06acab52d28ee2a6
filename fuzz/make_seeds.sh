#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# Writes the seed inputs of the fuzz targets that have no plain-file seeds (those whose input is
# several files in one, or a binary image) from the VirtualBox samples in vbox/testdata and a few
# texts of the project's tests. Run from the repository root; the results are committed under
# fuzz/corpus/ and libFuzzer adds what it finds there.
set -euo pipefail
S=vbox/testdata
C=fuzz/corpus
mkdir -p $C/vbox_output $C/floppy $C/timer_channels $C/resolve_filename $C/state_files $C/job_file
RS=$'\x1e'

# vbox_output: VBox.log, then the answers of the commands in the order the target runs them.
vbox_seed() { # name log answers...
    local name=$1 log=$2
    shift 2
    { cat "$log"; for a in "$@"; do printf '%s' "$RS"; cat "$a"; done; } > $C/vbox_output/$name
}
counters=$(mktemp)
printf '<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<Statistics>\n<Counter c="1000" unit="bytes" name="/Devices/E1000/0/ReceiveBytes"/>\n<Counter c="234" unit="bytes" name="/Devices/E1000/1/ReceiveBytes"/>\n</Statistics>\n' > "$counters"
snapshots=$(mktemp)
printf '   Name: kesta_120 (UUID: 3f9f7c1d-1111-4a0e-9a57-5d3c2b0a9e01)\n   Name: kesta_240 (UUID: 3f9f7c1d-2222-4a0e-9a57-5d3c2b0a9e02) *\n' > "$snapshots"
named=$(mktemp)
printf 'name="m"\nVMState="running"\nVMStateChangeTime="2026-01-01T10:00:00.000000000"\n' > "$named"
vbox_seed running $S/vboxlog-v7-guestlog-bios-virtualbox527.txt \
    $S/version-v4.3.14-linux-sysadm-ru.txt $S/hostinfo-v4.2-linux-ievms165.txt \
    $S/extpacks-v6.0.4-oracle-cirlabs81.txt "$named" $S/showmediuminfo-disk-win-v5.1-witech.txt \
    $S/showvminfo-mr-running-v5.0-koding.txt $S/showvminfo-mr-saved-v5.2-go-virtualbox.txt \
    "$snapshots" "$counters"
vbox_seed notfound $S/vboxlog-v4.2.2-msrlocked-guestlog-ubuntuforums-xp-physical-hd.txt \
    $S/version-v6.1.14-vboxdrv-warning-minikube459.txt $S/hostinfo-v6.1-darwin-cosc349.txt \
    $S/extpacks-v7.2.4-oracle-virtualbox508.txt $S/error-showvminfo-notfound-v7.0-xtec.txt \
    $S/error-showvminfo-notfound-v5.1-cuckoo1402.txt $S/snapshot-list-empty-v4.3-vagrant-vbox-snapshot24.txt
vbox_seed locked $S/vboxlog-v4.2.2-header-ubuntuforums-xp-physical-hd.txt \
    $S/error-modifyvm-locked-v4.2-packer184.txt $S/extpacks-empty-v4.3.14-sysadm-ru.txt \
    $S/showvminfo-mr-poweroff-snapshot-v5.2-ohai.txt $S/startvm-fail-vtx-no-vmx-linux-ZonamaDev74.txt \
    $S/error-storagectl-locked-v5.2.10-metasploitable285.txt
rm -f "$counters" "$snapshots" "$named"

# floppy: an image with a text from the guest and its control byte raised; a short image.
python3 - "$C/floppy" <<'PY'
import sys
d = sys.argv[1]
img = bytearray(28672)
t = b"KESTA_RESULT=done\n"
img[14335:14335 + len(t)] = t
img[28671] = 1
open(d + "/guest_text.img", "wb").write(bytes(img))
open(d + "/short.img", "wb").write(b"guest\x00text")
PY

# guest_mailbox: images as corvane fills them (variable lines, init data), one with nothing
# posted yet, and a progress fraction.
mkdir -p $C/guest_mailbox
python3 - "$C/guest_mailbox" <<'PY'
import sys
d = sys.argv[1]
def image(text, flag):
    img = bytearray(28672)
    img[:len(text)] = text
    img[28670] = flag
    return bytes(img)
lines = (b"KESTA_USERNAME=Ann = B\nKESTA_AUTHENTICATOR=abc\nKESTA_USERID=17\nKESTA_HOSTID=99\n"
         b"KESTA_USER_TOTAL_CREDIT=1234.5\nKESTA_HOST_TOTAL_CREDIT=0.10000000000000001\n")
open(d + "/variable_lines.img", "wb").write(image(lines, 1))
xml = b"<app_init_data>\n<hostid>99</hostid>\n</app_init_data>\n"
open(d + "/init_data.img", "wb").write(image(xml, 1))
open(d + "/not_posted.img", "wb").write(image(b"", 0))
open(d + "/fraction.txt", "wb").write(b"0.25")
PY

# timer_channels: heartbeat half, then control half (flag byte, then the text).
printf '\001<heartbeat/><suspend_network/>\000\001<suspend/><quit/>\000' > $C/timer_channels/suspend
printf '\001<heartbeat/><suspend_network>0</suspend_network>\000\001<resume/><abort/><reread_app_info/>\000' \
    > $C/timer_channels/resume

# resolve_filename: the first byte chooses the buffer size.
printf '\050<soft_link>../../projects/p/job_1.xml</soft_link>\n' > $C/resolve_filename/relative
printf '\003<soft_link> a&amp;b.xml </soft_link>\n' > $C/resolve_filename/small
printf '\375\n<soft_link>second_line.xml</soft_link>\n' > $C/resolve_filename/second_line

# state_files: a state line, a short one, progress lines.
printf '3600.000000 1800.500000 0 0\n' > $C/state_files/state
printf '3600.000000 1800.500000 0\n' > $C/state_files/three_fields
printf '0.25\n0.5\n' > $C/state_files/progress

# job_file: the demo job and one with every element.
cp examples/demo-job/vbox_job.xml $C/job_file/demo.xml
cat > $C/job_file/every_element.xml <<'XML'
<vbox_job>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>512</memory_size_mb>
  <job_duration>3600.5</job_duration>
  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>
  <fraction_done_filename>shared/progress.txt</fraction_done_filename>
  <enable_oska_dataformat/>
  <enable_network>1</enable_network>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_remotedesktop>0</enable_remotedesktop>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>0x1F90</pf_host_port>
  <copy_to_shared>input.dat</copy_to_shared>
  <foo>1</foo>
</vbox_job>
XML
