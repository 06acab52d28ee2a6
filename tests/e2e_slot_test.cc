// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of corvane under the simulated client on the simulated VirtualBox, where the
// slot meets what is not its own: a guest that races links into "shared", a "shared" turned
// into a link under a machine of an earlier run, other jobs on the same VirtualBox home with
// the same machine name, a progress file that holds no number. What must hold: nothing outside
// the slot is written, and every job finishes as if it ran alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

std::string shared_job(const std::string& more) {
    return job_with("  <enable_shared_directory/>\n  <copy_to_shared>input.dat</copy_to_shared>\n" +
                    more);
}

TEST(E2eSlot, LinksRacedIntoSharedBesideManyStartsNeverLeadOutside) {
    // Six slots started side by side, twice; in each the guest's side swaps the destination
    // between a link to a file outside the slot and nothing, as fast as it can.
    const int slots = 6, rounds = 2;
    std::vector<std::unique_ptr<E2eJob>> jobs;
    std::vector<std::string> destinations, victims;
    for (int i = 0; i < slots; i++) {
        jobs.emplace_back(new E2eJob);
        E2eJob& job = *jobs.back();
        job.vbox_home = jobs.front()->vbox_home;
        job.job_xml = shared_job("  <job_duration>3</job_duration>\n");
        job.corvane_args = {"--register_only"};
        job.client_options = {"--result-name", "race_" + std::to_string(i)};
        write_text(job.slot + "/input.dat", "input\n");
        ASSERT_EQ(chmod((job.slot + "/input.dat").c_str(), 0666), 0);
        victims.push_back(job.dir + "/victim");
        write_text(victims.back(), "precious\n");
        ASSERT_EQ(chmod(victims.back().c_str(), 0600), 0);
        ASSERT_EQ(mkdir((job.slot + "/shared").c_str(), 0771), 0);
        destinations.push_back(job.slot + "/shared/input.dat");
    }
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        while (!stop.load()) {
            for (int i = 0; i < slots; i++) {
                (void)unlink(destinations[i].c_str());
                (void)!symlink(victims[i].c_str(), destinations[i].c_str());
            }
        }
    });
    for (int round = 0; round < rounds; round++) {
        for (auto& job : jobs)
            job->start();
        for (auto& job : jobs)
            EXPECT_EQ(job->finish(), 0) << job->report();
    }
    stop = true;
    guest.join();
    for (int i = 0; i < slots; i++) {
        EXPECT_EQ(read_text(victims[i]), "precious\n");
        struct stat st;
        ASSERT_EQ(stat(victims[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Every start got as far as the copy, whichever way each one went.
        int copied = 0, refused = 0;
        for (const std::string& line : jobs[i]->log()) {
            copied += line == "successfully copied 'input.dat' to the shared directory.";
            refused += line ==
                       "refused to copy 'input.dat' to the shared directory: the destination is "
                       "a symbolic link.";
        }
        EXPECT_EQ(copied + refused, rounds) << jobs[i]->report();
    }
}

TEST(E2eSlot, ReusedMachineWhoseSharedBecameALinkLosesTheSharedFolder) {
    E2eJob job;
    job.job_xml = shared_job("  <job_duration>2</job_duration>\n");
    write_text(job.slot + "/input.dat", "input\n");
    job.scenario = "guest progress progress.txt 10\n";
    job.corvane_args = {"--register_only"};
    RUN_OK(job);
    ASSERT_EQ(job.count_calls("sharedfolder add " + MACHINE), 1) << job.report();
    // Between the runs the folder is replaced by a link to a folder outside the slot.
    const std::string outside = job.dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(system(("rm -rf '" + job.slot + "/shared'").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (job.slot + "/shared").c_str()), 0);
    job.corvane_args.clear();
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    int removed = job.call_index("sharedfolder remove " + MACHINE + " --name shared");
    int started = job.call_index("startvm " + MACHINE);
    ASSERT_GE(removed, 0) << job.report();
    EXPECT_LT(removed, started);
    EXPECT_TRUE(job.logged("NOTE: The VM shares '" + job.slot +
                           "/shared', which is not a directory of the slot: the shared folder is "
                           "removed before the start."))
        << job.report();
    EXPECT_TRUE(
        job.logged("refused to copy 'input.dat' to the shared directory: 'shared' is not "
                   "a directory in the slot."))
        << job.report();
    // Neither the copy nor the guest reached the folder behind the link.
    EXPECT_FALSE(path_exists(outside + "/input.dat"));
    EXPECT_FALSE(path_exists(outside + "/progress.txt"));
}

TEST(E2eSlot, JobsOfTheSameNameOnOneVirtualBoxHomeEachFinishAsIfAlone) {
    struct Row {
        const char* name;
        Lines client_options;
    };
    const Row rows[] = {
        {"two clients, one result name", {}},
        {"two standalone folders", {"--no-init-data"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        E2eJob first, second;
        second.vbox_home = first.vbox_home;
        for (E2eJob* job : {&first, &second}) {
            job->job_xml = job_with("  <job_duration>3</job_duration>\n");
            job->client_options = row.client_options;
        }
        first.start();
        // The first one's machine exists (and runs) before the second one looks for its own.
        bool running = false;
        for (int i = 0; i < 600 && !running; i++) {
            for (const std::string& c : first.calls())
                running = running || c.rfind("startvm ", 0) == 0;
            if (!running)
                usleep(50000);
        }
        ASSERT_TRUE(running);
        second.start();
        EXPECT_EQ(first.finish(), 0) << first.report();
        EXPECT_EQ(second.finish(), 0) << second.report();
        for (E2eJob* job : {&first, &second}) {
            EXPECT_EQ(job->exit_status(), "0") << job->report();
            EXPECT_FALSE(
                job->logged("NOTE: The VM was created anew, so there is no snapshot to "
                            "resume from; elapsed and CPU time count from 0."));
            for (const std::string& line : job->log())
                EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        }
        // Two machines, two names, each created once, each in its own slot; none is left.
        Lines created;
        for (const std::string& c : first.calls()) {
            if (c.rfind("createvm --name ", 0) == 0)
                created.push_back(c);
        }
        ASSERT_EQ(created.size(), 2u) << first.report() << second.report();
        EXPECT_NE(created[0], created[1]);
        EXPECT_NE(created[0].find("--basefolder " + first.slot + " "), std::string::npos)
            << created[0];
        EXPECT_NE(created[1].find("--basefolder " + second.slot + " "), std::string::npos)
            << created[1];
        EXPECT_EQ(first.vboxmanage({"list", "vms"}), "");
        if (row.client_options.empty()) {
            std::string line = "NOTE: The VM '" + MACHINE;
            line += "' registered in VirtualBox belongs to another folder (";
            line.append(first.slot).append("/").append(MACHINE).append("/").append(MACHINE);
            line += ".vbox); it is left alone.";
            EXPECT_TRUE(second.logged(line)) << second.report();
        }
    }
}

TEST(E2eSlot, ProgressFileWithoutANumberKeepsTheLastProgress) {
    struct Row {
        const char* name;
        std::string content;  // what the progress file holds after a good value was read
    };
    const Row rows[] = {
        {"nan", "nan\n"},
        {"random bytes", std::string("\x9c\x01\xfe\x7f junk \x02", 11)},
        {"empty", ""},
        {"infinity", "inf\n"},
    };
    // The rows run side by side; the guest's side rewrites each file once its client has heard
    // 0.25.
    const size_t n = sizeof(rows) / sizeof(rows[0]);
    std::vector<std::unique_ptr<E2eJob>> jobs;
    for (size_t i = 0; i < n; i++) {
        jobs.emplace_back(new E2eJob);
        E2eJob& job = *jobs.back();
        job.job_xml = job_with(
            "  <enable_shared_directory/>\n"
            "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n");
        job.scenario = "guest runtime 4\n";
        ASSERT_EQ(mkdir((job.slot + "/shared").c_str(), 0771), 0);
        write_text(job.slot + "/shared/progress.txt", "0.25\n");
    }
    std::thread guest([&] {
        std::vector<bool> done(n, false);
        for (int look = 0; look < 1500; look++) {
            size_t left = 0;
            for (size_t i = 0; i < n; i++) {
                if (done[i])
                    continue;
                for (const SIM_EVENT& e :
                     sim_log_select(read_sim_log(jobs[i]->dir + "/client.log"), "status")) {
                    if (strtod(sim_field(e, "fraction_done").c_str(), nullptr) == 0.25)
                        done[i] = true;
                }
                if (done[i])
                    write_text(jobs[i]->slot + "/shared/progress.txt", rows[i].content);
                else
                    left++;
            }
            if (left == 0)
                return;
            usleep(20000);
        }
    });
    for (auto& job : jobs)
        job->start();
    for (auto& job : jobs)
        EXPECT_EQ(job->finish(), 0) << job->report();
    guest.join();
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].name);
        E2eJob& job = *jobs[i];
        bool heard = false;
        for (const SIM_EVENT& e : job.select("status")) {
            double progress = std::stod(sim_field(e, "fraction_done"));
            if (progress == 0.25)
                heard = true;
            else if (heard)
                ADD_FAILURE() << "progress " << progress << " after 0.25";
        }
        EXPECT_TRUE(heard) << job.report();
        int notes = 0;
        for (const std::string& line : job.log())
            notes += line ==
                     "NOTE: The progress file 'shared/progress.txt' holds no number; the last "
                     "progress (0.250000) is kept.";
        EXPECT_EQ(notes, 1) << job.report();
    }
}

}  // namespace
