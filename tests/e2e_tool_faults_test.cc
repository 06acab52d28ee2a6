// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs in which VBoxManage itself misbehaves (hangs, dies of a signal, outlives a
// killed corvane) and in which links are planted in the slot in place of the wrapper's own files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/md5.h"
#include "tests/e2e_harness.h"

namespace {

std::string job_with(const std::string& elements) {
    return "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>64</memory_size_mb>\n" +
           elements + "</vbox_job>\n";
}

const std::string MACHINE =
    "kesta_" + md5_string(reinterpret_cast<const unsigned char*>("sim_wu_0"), 8).substr(0, 16);

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// A pause whose VBoxManage leaves a background child holding its output pipe returns as soon as
// the tool itself has ended; the quit that the client posts next is carried out at once. (A call
// that hangs outright is killed at its bound of 60 s or more: that is shown by the spawn's tests
// with a short bound and by the runner's tests on the fake clock, not by waiting it out here.)
TEST(E2eToolFaults, ChildHoldingTheOutputPipeDoesNotStallTheLoop) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>300</job_duration>\n");
    job.scenario = "linger 1 600 controlvm * pause\n";
    job.client_options = {"--at", "2s suspend", "--at", "4s quit"};
    job.timeout = 40;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1") << job.report();
    EXPECT_EQ(job.count_calls("controlvm " + MACHINE + " pause"), 1);
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff"),
              job.call_index("controlvm " + MACHINE + " pause"));
    // The pause was neither killed at its bound nor stopped for the quit.
    EXPECT_EQ(count_in(job.slot_file("stderr.txt"), "did not finish within"), 0) << job.report();
    EXPECT_EQ(count_in(job.slot_file("stderr.txt"), "stopped to carry out the client's request"), 0)
        << job.report();
    EXPECT_NE(
        job.vboxmanage({"showvminfo", MACHINE, "--machinereadable"}).find("VMState=\"poweroff\""),
        std::string::npos);
}

// A snapshot command that dies of a signal did not take the snapshot: it is tried again, and
// when it never gets through, the failure is reported and the job is put off without a
// checkpoint on record. A crashed start puts the job off with its machine and disk image kept.
TEST(E2eToolFaults, CommandKilledByASignalIsRetriedAndReported) {
    const std::string take = "snapshot " + MACHINE + " take";
    {
        E2eJob job;
        job.job_xml = job_with(
            "  <job_duration>8</job_duration>\n"
            "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
        job.scenario = "signal 2 SEGV snapshot * take\n";
        job.client_options = {"--checkpoint-period", "1"};
        RUN_OK(job);
        EXPECT_EQ(job.exit_status(), "0") << job.report();
        EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
        // The first checkpoint's command three times: twice killed, then through.
        Lines calls = job.calls();
        int first = job.call_index(take);
        ASSERT_GE(first, 0) << job.report();
        EXPECT_EQ(job.call_index(calls[first], first + 1), first + 1);
        EXPECT_EQ(job.call_index(calls[first], first + 2), first + 2);
        EXPECT_EQ(count_in(job.slot_file("vbox_trace.txt"), "\nExit Code: -1101\n"), 2);
        for (const std::string& line : job.log())
            EXPECT_EQ(line.find("Error in create new snapshot"), std::string::npos) << line;
    }
    {
        E2eJob job;
        job.job_xml = job_with(
            "  <job_duration>60</job_duration>\n"
            "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
        job.scenario = "signal always SEGV snapshot * take\n";
        job.client_options = {"--checkpoint-period", "1"};
        RUN_OK(job);
        EXPECT_EQ(job.exit_status(), "0") << job.report();
        EXPECT_EQ(job.count_calls(take), 6);
        EXPECT_TRUE(job.logged("Error in create new snapshot for VM: -1101")) << job.report();
        EXPECT_TRUE(job.logged("VBoxManage was ended by signal 11 (Segmentation fault)."))
            << job.report();
        EXPECT_TRUE(
            job.logged("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                       "time. (-1101)"))
            << job.report();
        EXPECT_EQ(job.field("temporary_exit", "reason"), "VM job unmanageable, restarting later.");
        EXPECT_EQ(job.slot_file("vbox_checkpoint.txt"), "0.000000 0.000000 0 0\njob sim_wu_0\n");
        EXPECT_FALSE(job.logged("Checkpoint completed."));
    }
    {
        // A start whose VBoxManage crashed costs neither the job nor its disk image: the job is
        // put off, and the next run starts the same machine and completes.
        E2eJob job;
        job.scenario = "signal 1 SEGV startvm\n";
        job.client_options = {"--restart", "--restart-delay", "0.5"};
        RUN_OK(job);
        EXPECT_EQ(job.field("temporary_exit", "reason", 1),
                  "VM job unmanageable, restarting later.")
            << job.report();
        EXPECT_TRUE(job.logged("Error in start VM for VM: -1101")) << job.report();
        EXPECT_EQ(job.exit_status(2), "0") << job.report();
        EXPECT_EQ(job.field("finish_called", "present", 2), "1");
        EXPECT_EQ(job.count_calls("createvm"), 1);
        EXPECT_EQ(job.count_calls("startvm"), 2);
        int first_unregister = job.call_index("unregistervm");
        EXPECT_GT(first_unregister, job.call_index("startvm", job.call_index("startvm") + 1));
    }
}

// The state letter and start time (fields 3 and 22) of /proc/PID/stat; false when none.
bool process_stat(pid_t pid, char& state, std::string& start) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 >= stat.size())
        return false;
    at += 2;
    state = stat[at];
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos)
        return false;
    start = stat.substr(at, stat.find(' ', at) - at);
    return true;
}

// Watches the process table, from a process of its own (the test itself stays single-threaded
// for the harness's forks), for the VBoxManage of this job with exactly `args` after "-q", and
// writes "PID START" into `out` once it is seen. The caller ends the watcher.
pid_t watch_for_call(const E2eJob& job, const Lines& args, const std::string& out) {
    std::string cmdline = std::string("VBoxManage") + '\0' + "-q" + '\0';
    for (const std::string& a : args)
        cmdline += a + '\0';
    const std::string home = "VBOX_USER_HOME=" + job.vbox_home + '\0';
    pid_t watcher = fork();
    if (watcher != 0)
        return watcher;
    for (;;) {
        DIR* proc = opendir("/proc");
        while (struct dirent* e = proc ? readdir(proc) : nullptr) {
            pid_t pid = atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::string dir = std::string("/proc/") + e->d_name;
            if (read_text(dir + "/cmdline") != cmdline)
                continue;
            if (('\0' + read_text(dir + "/environ")).find('\0' + home) == std::string::npos)
                continue;
            char state = 0;
            std::string start;
            if (process_stat(pid, state, start)) {
                write_text(out + ".new", std::to_string(pid) + " " + start + "\n");
                rename((out + ".new").c_str(), out.c_str());
                _exit(0);
            }
        }
        if (proc)
            closedir(proc);
        usleep(20000);
    }
}

// A corvane killed (SIGKILL) while a VBoxManage command of it hangs takes the command along: the
// hung power-off is gone soon after, and cannot power off the machine of the next run in the
// slot, which completes its job.
TEST(E2eToolFaults, CommandOfAKilledCorvaneDiesWithIt) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "hang 1 forever controlvm * poweroff\n";
    job.client_options = {"--at", "2s quit", "--at", "4s signal KILL"};
    const std::string seen = job.dir + "/hung.txt";
    pid_t watcher = watch_for_call(job, {"controlvm", MACHINE, "poweroff"}, seen);
    ASSERT_GT(watcher, 0);
    RUN_OK(job);
    kill(watcher, SIGKILL);
    waitpid(watcher, nullptr, 0);
    ASSERT_EQ(job.field("exit", "signal"), "9") << job.report();
    pid_t hung = 0;
    char start[64] = "";
    ASSERT_EQ(sscanf(read_text(seen).c_str(), "%d %63s", &hung, start), 2)
        << "the hung power-off was never seen\n"
        << job.report();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {  // a bound for a stuck test, not a timing check
        char state = 0;
        std::string now;
        gone = !process_stat(hung, state, now) || state == 'Z' || now != start;
        if (!gone)
            usleep(50000);
    }
    EXPECT_TRUE(gone) << "VBoxManage " << hung << " outlived the corvane that started it";
    if (!gone)
        kill(hung, SIGKILL);

    // The next run finds the machine still running, powers it off itself and runs the job.
    job.job_xml = job_with("  <job_duration>2</job_duration>\n");
    job.client_options = {};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
    EXPECT_TRUE(job.logged("called kesta_finish(0)"));
    EXPECT_FALSE(job.logged("VM Premature Shutdown Detected."));
    EXPECT_EQ(job.count_calls("startvm"), 2);
    EXPECT_EQ(job.count_calls("createvm"), 1);
}

// Links planted in the slot for the runner's logs and for the shared directory lead nowhere:
// nothing is written through them and the guest is not given the folder they point to.
TEST(E2eToolFaults, PlantedLinksAreNotFollowed) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>3</job_duration>\n"
        "  <enable_shared_directory/>\n");
    const std::string outside = job.dir + "/volunteer.txt";
    write_text(outside, "the volunteer's own file\n");
    ASSERT_EQ(mkdir((job.dir + "/volunteer_folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (job.slot + "/vbox_trace.txt").c_str()), 0);
    ASSERT_EQ(symlink((job.dir + "/created.txt").c_str(), (job.slot + "/vbox_replay.txt").c_str()),
              0);
    ASSERT_EQ(symlink((job.dir + "/volunteer_folder").c_str(), (job.slot + "/shared").c_str()), 0);
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(read_text(outside), "the volunteer's own file\n");
    EXPECT_FALSE(path_exists(job.dir + "/created.txt"));
    EXPECT_EQ(job.count_calls("sharedfolder"), 0);
    EXPECT_TRUE(
        job.logged("Shared directory not enabled: 'shared' is not a directory in the slot."))
        << job.report();
    struct stat st;
    ASSERT_EQ(lstat((job.slot + "/vbox_trace.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
