// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of kesta_client_sim with sim_fake_app as the job: each test starts the built
// client in a temporary slot and checks its event log, the slot, and what the fake application
// received (its fake_app.log).

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/client/sim_init_data.h"
#include "sim/client/sim_log.h"

namespace {

// CORVANE_BINARY_DIR is expanded at compile time, so the tests run the programs from that build
// tree whatever the working directory is. start_raw passes the first argument to execv, which does
// not search PATH, so client_bin has to be a path and not a bare name.
const std::string client_bin = std::string(CORVANE_BINARY_DIR) + "/bin/kesta_client_sim";
const std::string app_bin = std::string(CORVANE_BINARY_DIR) + "/bin/sim_fake_app";

// What one client process left behind: its raw wait status, its parsed event log and its captured
// output. The events stay in log order, which last(), posts() and the checks on log.back() depend
// on.
struct RUN {
    int wait_status = 0;
    std::vector<SIM_EVENT> log;
    std::string out, err;
    pid_t client_pid = 0;

    // A client killed by a signal gives -1, which matches none of the exit codes the tests expect
    // (0, 1, 2 and 64). To see which signal it was, look at wait_status directly, as the
    // kill-client test does.
    int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
    std::vector<SIM_EVENT> select(const std::string& ev, const std::string& key = "",
                                  const std::string& value = "") const {
        return sim_log_select(log, ev, key, value);
    }
    // Falls back to a default SIM_EVENT because back() on an empty vector is undefined. A test
    // that needs to know whether the event occurred at all should count with select() instead.
    SIM_EVENT last(const std::string& ev) const {
        std::vector<SIM_EVENT> v = select(ev);
        return v.empty() ? SIM_EVENT() : v.back();
    }
    // Texts of the client's posts on `chan`, in order.
    std::vector<std::string> posts(const std::string& chan) const {
        std::vector<std::string> out;
        for (const SIM_EVENT& e : select("post", "chan", chan)) {
            out.push_back(sim_field(e, "text"));
        }
        return out;
    }
};

// A file that can't be opened reads as an empty string, just like an empty file. Where the
// difference matters, check exists() as well. Binary mode keeps the bytes as they are, so exact
// comparisons hold.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True for directories as well as files. Every stat failure counts as absent, not just a missing
// path.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The fixture gives each test its own directory, holding the slot, the client's log and its
// captured output. run() builds a usual command line and hands it to run_raw(), which is
// start_raw() followed by finish(). The file names are fixed, so only one client may run at a
// time. Tests that loop over several runs reuse the slot, so files the application keeps there
// carry over unless the test removes them. Their event counts also rely on each client starting
// its log afresh.
class SimClientTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "/sim_client_XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        char real[PATH_MAX];
        // Symbolic links in the temporary path are resolved here because tests compare paths as
        // text with what the client writes, such as project_dir. The slot is only named, not
        // created; a test that needs files in it before the client starts must make the directory
        // itself.
        ASSERT_NE(realpath(tmpl.c_str(), real), nullptr);
        dir_ = real;
        slot_ = dir_ + "/slot";
    }
    void TearDown() override {
        // After a failure the directory stays on disk with the log, the slot and the output. The
        // check also covers a failed SetUp, where dir_ may still be empty.
        if (!HasFailure()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    // Runs the client with `client_args` (plus the slot, the log and a 20 s safety timeout
    // unless the test gives --timeout) on the fake application with `app_args`.
    RUN run(std::vector<std::string> client_args, const std::vector<std::string>& app_args) {
        std::vector<std::string> args = {client_bin, "--slot", slot_, "--log", dir_ + "/log.tsv"};
        bool has_timeout = false;
        for (const std::string& a : client_args) {
            // The prefix "--timeout" is 9 characters long, so this matches both "--timeout" with a
            // separate value and "--timeout=5". It does not match "--quit-timeout", because the
            // comparison starts at the first character.
            has_timeout = has_timeout || a.compare(0, 9, "--timeout") == 0;
        }
        if (!has_timeout) {
            args.push_back("--timeout=20");
        }
        args.insert(args.end(), client_args.begin(), client_args.end());
        // Everything after "--" belongs to the job. Without the separator, application options
        // such as --run-for would be offered to the client's own option parser.
        args.push_back("--");
        args.push_back(app_bin);
        args.insert(args.end(), app_args.begin(), app_args.end());
        return run_raw(args);
    }

    RUN run_raw(const std::vector<std::string>& args) { return finish(start_raw(args)); }

    // Starts the client in the background.
    pid_t start_raw(const std::vector<std::string>& args) {
        // finish() builds the same two names to read the output back, so the names must be changed
        // in both places.
        std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
        pid_t pid = fork();
        // The child leaves only through execv or _exit. A plain exit would run the test program's
        // exit handlers and flush the buffers copied by fork, repeating the parent's output. Codes
        // 99 (redirection failed) and 98 (exec failed) differ from every code the tests expect of
        // the client.
        if (pid == 0) {
            FILE* o = freopen(out.c_str(), "w", stdout);
            FILE* e = freopen(err.c_str(), "w", stderr);
            if (!o || !e) {
                _exit(99);
            }
            // The array holds pointers into the strings of args, not copies, so args must stay
            // alive until execv. The null pointer at the end is required by execv, and the reserve
            // counts it with the + 1.
            std::vector<char*> argv;
            argv.reserve(args.size() + 1);
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(98);
        }
        return pid;
    }

    // Waits for the client started by start_raw and reads what it wrote.
    RUN finish(pid_t pid) {
        RUN r;
        std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
        r.client_pid = pid;
        // A signal handled by the test process can interrupt the wait, so it is repeated. The
        // files are read only after this, when the client has ended and can write no more to them.
        while (waitpid(pid, &r.wait_status, 0) < 0 && errno == EINTR) {
        }
        r.log = read_sim_log(dir_ + "/log.tsv");
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    // The fake application's log lines as (what, text) pairs.
    std::vector<std::pair<std::string, std::string>> app_log(const std::string& what = "") {
        std::vector<std::pair<std::string, std::string>> lines;
        std::istringstream in(read_text(slot_ + "/fake_app.log"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream ls(line);
            std::string part;
            // Fields are separated by tabs: the second is the kind and the third the text, while
            // the first and any beyond the third are ignored. So "x<TAB>control<TAB><quit/>"
            // becomes ("control", "<quit/>"), and a line with only two fields gets an empty text.
            // Unescaping comes after the split, so a character it restores is never taken for a
            // separator.
            while (std::getline(ls, part, '\t')) {
                f.push_back(part);
            }
            if (f.size() >= 2 && (what.empty() || f[1] == what)) {
                lines.emplace_back(f[1], f.size() > 2 ? sim_log_unescape(f[2]) : "");
            }
        }
        return lines;
    }
    std::vector<std::string> app_texts(const std::string& what) {
        std::vector<std::string> texts;
        for (const auto& l : app_log(what)) {
            texts.push_back(l.second);
        }
        return texts;
    }
    std::string init_element(const std::string& name, bool in_prefs = false) {
        // The preset value remains when the element is not found, which lets tests tell a missing
        // element from an empty one. With in_prefs the search is for the preferences: the prefs
        // test finds max_bytes_sec_down there and gets "(absent)" without the flag.
        std::string v = "(absent)";
        sim_get_element(read_text(slot_ + "/init_data.xml"), name, in_prefs, v);
        return v;
    }

    std::string dir_, slot_;
};

using TEXTS = std::vector<std::string>;

TEST_F(SimClientTest, FinishedRunReportsStatusMarkersAndSlot) {
    RUN r = run(
        {"--ncpus", "2", "--result-name", "job<1>"},
        {"--run-for", "0.6", "--other-pid", "77", "--bytes-sent", "10", "--bytes-received", "20"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    SIM_EVENT end = r.last("end");
    EXPECT_EQ(sim_field(end, "outcome"), "finished");
    EXPECT_EQ(sim_field(end, "runs"), "1");
    EXPECT_EQ(sim_field(end, "status"), "0");
    EXPECT_EQ(sim_field(r.log.back(), "ev"), "end");
    EXPECT_EQ(sim_field(r.last("exit"), "status"), "0");
    // The marker events are expected even for files that were not there, with present=0. That is
    // why the test can check the missing temporary exit and lock file by field rather than by
    // counting events.
    EXPECT_EQ(sim_field(r.last("finish_called"), "present"), "1");
    EXPECT_EQ(sim_field(r.last("finish_called"), "content"), "");
    EXPECT_EQ(sim_field(r.last("temporary_exit"), "present"), "0");
    EXPECT_EQ(sim_field(r.last("lockfile"), "present"), "0");

    std::vector<SIM_EVENT> status = r.select("status");
    ASSERT_FALSE(status.empty());
    // Values are compared as text, so the number format is part of the check: 10 given on the
    // command line comes back as "10.000000", while the checkpoint time uses exponent form.
    // fraction_done depends on timing and only has to be non-empty.
    EXPECT_EQ(sim_field(status[0], "other_pid"), "77");
    EXPECT_EQ(sim_field(status[0], "bytes_sent"), "10.000000");
    EXPECT_EQ(sim_field(status[0], "bytes_received"), "20.000000");
    EXPECT_EQ(sim_field(status[0], "checkpoint_cpu_time"), "0.000000e+00");
    EXPECT_NE(sim_field(status[0], "fraction_done"), "");
    std::string first_take = sim_field(r.select("take", "chan", "status")[0], "text");
    EXPECT_EQ(first_take.find("<current_cpu_time>"), 0u) << first_take;

    // The slot as the application found it.
    struct stat st;
    // With no --shmem option the channels live in a mapped file in the slot, and the key is then
    // -1 in both the init data and the application's start line.
    ASSERT_EQ(stat((slot_ + "/kesta_mmap_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(init_element("shm_key"), "-1");
    EXPECT_EQ(init_element("client_pid"), sim_field(r.last("client"), "pid"));
    EXPECT_EQ(init_element("ncpus"), "2");
    // The name contains angle brackets, so getting it back unchanged shows that they survive being
    // written to the XML file and read from it.
    EXPECT_EQ(init_element("result_name"), "job<1>");
    EXPECT_EQ(init_element("project_dir"), slot_ + "/project");
    EXPECT_TRUE(exists(slot_ + "/project"));
    EXPECT_EQ(init_element("cpu_usage_limit", true), "100");
    TEXTS start = app_texts("start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], "run=1 shm_key=-1 client_pid=" + sim_field(r.last("client"), "pid"));
    EXPECT_NE(r.out.find("← status: fraction_done "), std::string::npos) << r.out;
}

TEST_F(SimClientTest, SysvSegmentCarriesTheChannelsAndIsRemovedAtTheEnd) {
    RUN r = run({"--shmem", "sysv", "--client-pid", "no"}, {"--run-for", "0.4"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string key = sim_field(r.last("client"), "shm_key");
    EXPECT_EQ(sim_field(r.last("client"), "shmem"), "sysv");
    // Key -1 would mean that no segment is in use, and the lookups below would prove nothing, so
    // the test stops here in that case.
    ASSERT_NE(key, "-1");
    EXPECT_EQ(init_element("shm_key"), key);
    EXPECT_EQ(init_element("client_pid"), "(absent)");
    EXPECT_EQ(app_texts("start"), TEXTS({"run=1 shm_key=" + key + " client_pid=0"}));
    EXPECT_FALSE(r.select("status").empty());
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "finished");
    EXPECT_FALSE(exists(slot_ + "/kesta_mmap_file"));
    errno = 0;
    // Size 0 without IPC_CREAT only looks up an existing segment. ENOENT is the one error that
    // proves it is gone; a permission error, for example, would mean that it still exists.
    EXPECT_EQ(shmget(atoi(key.c_str()), 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimClientTest, ControlItemsArriveVerbatimOneMessagePerLine) {
    std::string script = dir_ + "/script.txt";
    // The script mixes a comment, a blank line and both time units. Together with the --at option
    // it gives three messages: each line is one message, so "quit abort" is posted as a single
    // "<quit/><abort/>".
    std::ofstream(script) << "# suspend, then resume\nat 0.2s suspend\n\nat 400ms resume\n";
    RUN r = run({"--script", script, "--at", "0.6s quit abort"}, {"--run-for", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    TEXTS sent = {"<suspend/>", "<resume/>", "<quit/><abort/>"};
    EXPECT_EQ(r.posts("control"), sent);
    EXPECT_EQ(app_texts("control"), sent);
    // The application handles the quit first: it exits with 0 and leaves no marker.
    EXPECT_EQ(sim_field(r.last("exit"), "status"), "0");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "exited");
    EXPECT_EQ(sim_field(r.last("finish_called"), "present"), "0");
    EXPECT_NE(r.out.find("→ quit abort"), std::string::npos) << r.out;
    double suspend_t = atof(sim_field(r.select("post", "chan", "control")[0], "t").c_str());
    // Only the lower bound is checked: a busy machine may post late, but a post must not come
    // before its time.
    EXPECT_GE(suspend_t, 0.2);
}

TEST_F(SimClientTest, PrefsRewriteInitDataBeforeTheReread) {
    // The limit starts at 80 and is changed to 50. The application logs what it reads after the
    // reread message, so seeing 50 there shows that the file was rewritten before the message
    // reached it. The quit at 0.6 s ends the run long before its 5 s are up.
    RUN r = run({"--cpu-usage-limit", "80", "--at",
                 "0.3s prefs cpu_usage_limit=50 "
                 "max_bytes_sec_down=1000",
                 "--at", "0.6s quit"},
                {"--run-for", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(app_texts("reread"), TEXTS({"cpu_usage_limit=50"}));
    EXPECT_EQ(r.posts("control"), TEXTS({"<reread_app_info/>", "<quit/>"}));
    EXPECT_EQ(init_element("cpu_usage_limit", true), "50");
    EXPECT_EQ(init_element("max_bytes_sec_down", true), "1000");
    EXPECT_EQ(init_element("max_bytes_sec_down"), "(absent)");
    std::vector<SIM_EVENT> writes = r.select("init_data");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(sim_field(writes[0], "reason"), "start");
    EXPECT_EQ(sim_field(writes[1], "reason"), "prefs");
    // No temporary copy may remain beside the rewritten file.
    EXPECT_FALSE(exists(slot_ + "/init_data.xml.tmp"));
}

TEST_F(SimClientTest, ChangedAuthenticatorStaysOutOfTheTimelineAndTheLog) {
    RUN r =
        run({"--at", "0.2s initdata authenticator=top_secret_42 wu_name=w2", "--at", "0.5s quit"},
            {"--run-for", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // The value must reach the init data file unchanged, while the output and the event log must
    // not contain it. The second element on the same line is shown in clear, so only the
    // authenticator's value is hidden.
    EXPECT_EQ(init_element("authenticator"), "top_secret_42");
    EXPECT_EQ(init_element("wu_name"), "w2");
    EXPECT_EQ(r.posts("control"), TEXTS({"<reread_app_info/>", "<quit/>"}));
    EXPECT_NE(r.out.find("initdata authenticator=(hidden) wu_name=w2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("top_secret_42"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(dir_ + "/log.tsv").find("top_secret_42"), std::string::npos);
}

TEST_F(SimClientTest, TemplateKeepsItsContentAndGetsTheClientsElements) {
    std::string tmpl = dir_ + "/template.xml";
    std::ofstream(tmpl) << "<app_init_data>\n<slot>3</slot>\n<team_name>T</team_name>\n"
                           "<shm_key>77</shm_key>\n</app_init_data>\n";
    // Elements from the template fall into two groups: slot changes from 3 to 5 and shm_key from
    // 77 to -1 because the client sets them, while team_name is kept. An element that neither the
    // template nor an option gives, such as checkpoint_period, is not added.
    RUN r = run({"--init-template", tmpl, "--slot-number", "5", "--cpu-usage-limit", "40", "--init",
                 "vm_extensions_disabled=1", "--vbox-window"},
                {"--run-for", "0.2"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(init_element("slot"), "5");
    EXPECT_EQ(init_element("team_name"), "T");
    EXPECT_EQ(init_element("shm_key"), "-1");
    EXPECT_EQ(init_element("vbox_window"), "1");
    EXPECT_EQ(init_element("vm_extensions_disabled"), "1");
    EXPECT_EQ(init_element("client_pid"), sim_field(r.last("client"), "pid"));
    EXPECT_EQ(init_element("cpu_usage_limit", true), "40");
    EXPECT_EQ(init_element("checkpoint_period"), "(absent)");
}

TEST_F(SimClientTest, HeartbeatsCarryNetworkSuspensionAndStopWhenTold) {
    RUN r = run({"--heartbeat-period", "0.1", "--at", "0.35s network-suspend on", "--at",
                 "0.75s network-suspend off", "--at", "1.05s stop-heartbeat", "--at", "1.5s quit"},
                {"--run-for", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    TEXTS beats = r.posts("heartbeat");
    // At one beat per 0.1 s, roughly ten fit before the stop at 1.05 s, about four of them in the
    // suspended stretch from 0.35 s to 0.75 s. The required 6 in total and 2 suspended leave room
    // for a slow machine.
    ASSERT_GE(beats.size(), 6u);
    // Plain, then suspended, then plain again; nothing after the stop.
    size_t i = 0;
    while (i < beats.size() && beats[i] == "<heartbeat/>") {
        i++;
    }
    ASSERT_GT(i, 0u);
    // i is now the first beat that isn't plain. j walks from there over the suspended ones, so j -
    // i is their number and whatever follows must be plain again.
    size_t j = i;
    while (j < beats.size() && beats[j] == "<heartbeat/><suspend_network/>") {
        j++;
    }
    EXPECT_GE(j - i, 2u);
    for (; j < beats.size(); j++) {
        EXPECT_EQ(beats[j], "<heartbeat/>");
    }
    double stop_t = atof(sim_field(r.last("heartbeat"), "t").c_str());
    EXPECT_EQ(sim_field(r.last("heartbeat"), "state"), "off");
    for (const SIM_EVENT& e : r.select("post", "chan", "heartbeat")) {
        EXPECT_LT(atof(sim_field(e, "t").c_str()), stop_t);
    }
    TEXTS got = app_texts("heartbeat");
    // The application only has to have received one suspended beat; the test does not ask that
    // every posted beat arrived.
    EXPECT_NE(std::find(got.begin(), got.end(), "<heartbeat/><suspend_network/>"), got.end());
}

TEST_F(SimClientTest, FullControlChannelHoldsTheNextMessage) {
    // The application never empties the control channel here, so the first message keeps it full
    // until the run ends. The second is never posted, and the log shows a single wait event for it
    // rather than one for each attempt.
    RUN r = run({"--at", "0.1s suspend", "--at", "0.2s resume"},
                {"--run-for", "0.5", "--ignore-control"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.posts("control"), TEXTS({"<suspend/>"}));
    std::vector<SIM_EVENT> waits = r.select("wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(sim_field(waits[0], "chan"), "control");
    EXPECT_EQ(sim_field(waits[0], "text"), "<resume/>");
}

TEST_F(SimClientTest, HeldStatusChannelMakesTheApplicationDropReports) {
    RUN r = run({"--at", "0s hold status", "--at", "0.5s release status"},
                {"--run-for", "0.9", "--status-period", "0.1"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // While the client holds the channel for the first 0.5 s, one report can sit in it and later
    // ones, due every 0.1 s, find it full. Asking for 2 drops out of the few possible ones allows
    // for delays.
    EXPECT_GE(app_log("status_dropped").size(), 2u);
    double release_t = atof(sim_field(r.last("release"), "t").c_str());
    std::vector<SIM_EVENT> status = r.select("status");
    ASSERT_FALSE(status.empty());
    // A report can only be taken once the channel is released, so the first status event must not
    // be earlier than the release.
    EXPECT_GE(atof(sim_field(status[0], "t").c_str()), release_t);
}

TEST_F(SimClientTest, TrickleUpFileIsReadThenDeletedOrMoved) {
    for (bool to_dir : {false, true}) {
        SCOPED_TRACE(to_dir ? "--trickle-dir" : "deleted");
        std::vector<std::string> args;
        if (to_dir) {
            args = {"--trickle-dir", dir_ + "/outbox"};
        }
        // The argument holds a time, a variety and a text, separated by colons. The application
        // writes the last two into the file, and the client's event must return both the variety
        // and the whole content.
        RUN r = run(args, {"--run-for", "0.5", "--trickle", "0.1:ping:hello there"});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.select("take", "chan", "trickle_up").size(), 1u);
        std::vector<SIM_EVENT> t = r.select("trickle_up");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(sim_field(t[0], "present"), "1");
        EXPECT_EQ(sim_field(t[0], "variety"), "ping");
        EXPECT_EQ(sim_field(t[0], "content"), "<variety>ping</variety>\nhello there");
        EXPECT_FALSE(exists(slot_ + "/trickle_up.xml"));
        if (to_dir) {
            // The number is 1 although this is the second pass of the loop, because it counts
            // within one client run. The outbox is not created by the test.
            EXPECT_EQ(sim_field(t[0], "moved_to"), dir_ + "/outbox/trickle_up_1.xml");
            EXPECT_EQ(read_text(dir_ + "/outbox/trickle_up_1.xml"),
                      "<variety>ping</variety>\nhello there");
        }
    }
}

TEST_F(SimClientTest, AnnouncementsAreTakenOneAfterTheOther) {
    RUN r = run({}, {"--run-for", "0.5", "--announce-web", "http://localhost:8080/",
                     "--announce-rdp", "localhost:5901"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<SIM_EVENT> a = r.select("announce");
    // Both announcements go through the same channel, so the second can only follow once the first
    // has been taken. Two events in this order show that neither overwrote the other.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(sim_field(a[0], "kind"), "web_graphics_url");
    EXPECT_EQ(sim_field(a[0], "value"), "http://localhost:8080/");
    EXPECT_EQ(sim_field(a[1], "kind"), "remote_desktop_addr");
    EXPECT_EQ(sim_field(a[1], "value"), "localhost:5901");
    EXPECT_EQ(sim_field(r.select("take", "chan", "announce")[1], "text"),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
}

TEST_F(SimClientTest, TemporaryExitWithRestartRunsTheJobAgain) {
    // The --restart-delay of 0.2 s takes the place of the 86400 s the application asks for, and
    // the restart event reports both. The control line is limited to run 2, so nothing is posted
    // during run 1, although that run lasts past 0.1 s.
    RUN r = run({"--restart", "--restart-delay", "0.2", "--at", "0.1s run 2 suspend resume"},
                {"--run-for", "0.3", "--temp-exit", "86400:VM unreachable:notice"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<SIM_EVENT> starts = r.select("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(sim_field(starts[1], "run"), "2");
    std::vector<SIM_EVENT> temp = r.select("temporary_exit", "present", "1");
    ASSERT_EQ(temp.size(), 1u);
    EXPECT_EQ(sim_field(temp[0], "run"), "1");
    EXPECT_EQ(sim_field(temp[0], "delay"), "86400");
    EXPECT_EQ(sim_field(temp[0], "reason"), "VM unreachable");
    EXPECT_EQ(sim_field(temp[0], "notice"), "1");
    // The three parts of the --temp-exit value become three lines of the file, which the client
    // reports as delay, reason and notice.
    EXPECT_EQ(sim_field(temp[0], "content"), "86400\nVM unreachable\nnotice\n");
    SIM_EVENT restart = r.last("restart");
    EXPECT_EQ(sim_field(restart, "delay"), "0.2");
    EXPECT_EQ(sim_field(restart, "file_delay"), "86400");
    std::vector<SIM_EVENT> control = r.select("post", "chan", "control");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(sim_field(control[0], "run"), "2");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "finished");
    EXPECT_EQ(sim_field(r.last("end"), "runs"), "2");
    // The marker from run 1 must be gone by the end, or run 2 would look like another temporary
    // exit. The application's run counter does stay in the slot, which is how it knows that it is
    // in run 2.
    EXPECT_FALSE(exists(slot_ + "/kesta_temporary_exit"));
    EXPECT_EQ(read_text(slot_ + "/fake_app_runs"), "2\n");
    EXPECT_EQ(app_texts("start"),
              TEXTS({"run=1 shm_key=-1 client_pid=" + sim_field(r.last("client"), "pid"),
                     "run=2 shm_key=-1 client_pid=" + sim_field(r.last("client"), "pid")}));
}

TEST_F(SimClientTest, WhenLinesFireOnceAtTheFirstChangeOfTheirSlotFileInTheirRun) {
    // fake_app_runs is written by the application as each run starts; stay.txt never changes.
    ASSERT_EQ(mkdir(slot_.c_str(), 0700), 0);
    std::ofstream(slot_ + "/stay.txt") << "unchanged\n";
    std::string script = dir_ + "/script.txt";
    // fake_app_runs does not exist when run 1 starts, so its creation counts as the change; in run
    // 2 the change is the new number in it. Each of these lines is bound to one run, and the last
    // two never fire, which leaves two control messages.
    std::ofstream(script) << "when fake_app_runs run 1 reread_app_info\n"
                             "when fake_app_runs run 2 quit\n"
                             "when stay.txt resume\n"
                             "when nowhere/never.txt abort\n";
    RUN r = run({"--restart", "--restart-delay", "0.2", "--script", script},
                {"--run-for", "1", "--temp-exit", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(r.select("start").size(), 2u);
    std::vector<SIM_EVENT> control = r.select("post", "chan", "control");
    ASSERT_EQ(control.size(), 2u) << r.out;
    EXPECT_EQ(sim_field(control[0], "run"), "1");
    EXPECT_EQ(sim_field(control[0], "text"), "<reread_app_info/>");
    EXPECT_EQ(sim_field(control[1], "run"), "2");
    EXPECT_EQ(sim_field(control[1], "text"), "<quit/>");
    std::vector<SIM_EVENT> when = r.select("when");
    ASSERT_EQ(when.size(), 2u);
    for (size_t i = 0; i < when.size(); i++) {
        EXPECT_EQ(sim_field(when[i], "file"), "fake_app_runs");
        EXPECT_EQ(sim_field(when[i], "run"), std::to_string(i + 1));
        // Each fires after its run's start, not at it.
        double start_t = atof(sim_field(r.select("start")[i], "t").c_str());
        EXPECT_GT(atof(sim_field(when[i], "t").c_str()), start_t);
    }
    EXPECT_EQ(sim_field(when[1], "action"), "quit");
    EXPECT_NE(r.out.find("· fake_app_runs changed: quit"), std::string::npos) << r.out;
    EXPECT_EQ(app_texts("control"), TEXTS({"<reread_app_info/>", "<quit/>"}));
    // The quit ended run 2 before its time.
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "exited");
}

TEST_F(SimClientTest, WhenLinesWithATextWaitForItToBeAddedToTheFile) {
    // The application logs what it takes into fake_app.log, which it appends to in every run:
    // run 2 finds "<suspend/>" there already, which is not new.
    std::string script = dir_ + "/script.txt";
    // In run 1 the suspend posted at 0.2 s is logged by the application, which adds "<suspend/>"
    // to the file and fires the resume. Nothing ever sends an abort, so the quit line stays idle
    // and run 2 finishes normally.
    std::ofstream(script) << "at 0.2s run 1 suspend\n"
                             "when fake_app.log \"<suspend/>\" resume\n"
                             "when fake_app.log \"<abort/>\" quit\n";
    RUN r = run({"--restart", "--restart-delay", "0.2", "--script", script},
                {"--run-for", "1", "--temp-exit", "5"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(r.select("start").size(), 2u);
    std::vector<SIM_EVENT> control = r.select("post", "chan", "control");
    ASSERT_EQ(control.size(), 2u) << r.out;
    EXPECT_EQ(sim_field(control[0], "text"), "<suspend/>");
    EXPECT_EQ(sim_field(control[1], "text"), "<resume/>");
    EXPECT_EQ(sim_field(control[1], "run"), "1");
    std::vector<SIM_EVENT> when = r.select("when");
    ASSERT_EQ(when.size(), 1u);
    EXPECT_EQ(sim_field(when[0], "file"), "fake_app.log");
    EXPECT_EQ(sim_field(when[0], "text"), "<suspend/>");
    EXPECT_EQ(sim_field(when[0], "action"), "resume");
    EXPECT_NE(r.out.find("· fake_app.log got \"<suspend/>\": resume"), std::string::npos) << r.out;
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "finished");
}

TEST_F(SimClientTest, TemporaryExitEndsTheSessionWithoutRestartOrAtMaxRuns) {
    struct {
        std::vector<std::string> args;
        const char* outcome;
        const char* runs;
    } rows[] = {
        {{}, "temporary_exit", "1"},
        {{"--restart", "--restart-delay", "0", "--max-runs", "2"}, "max_runs", "2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        // The application keeps its run count in this file, so it is removed to make each row
        // start from run 1. On the first pass there is nothing to remove, and the failed call is
        // ignored.
        unlink((slot_ + "/fake_app_runs").c_str());
        // Asking for 9 temporary exits is more than either row reaches, so each session ends
        // because of the client's settings and not because the job finished.
        RUN r = run(row.args, {"--run-for", "0.1", "--temp-exit", "600", "--temp-exit-runs", "9"});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(sim_field(r.last("end"), "outcome"), row.outcome);
        EXPECT_EQ(sim_field(r.last("end"), "runs"), row.runs);
        EXPECT_EQ(sim_field(r.last("temporary_exit"), "delay"), "600");
        EXPECT_EQ(sim_field(r.last("temporary_exit"), "reason"), "");
        // With only a delay given, the file is a single line and the reason is empty. No further
        // run follows, so the file stays in the slot.
        EXPECT_EQ(read_text(slot_ + "/kesta_temporary_exit"), "600\n");
    }
}

TEST_F(SimClientTest, TimeoutKillsTheApplication) {
    // The job would run for 100 s, so only the client's own limit can end it. Giving --timeout
    // here also keeps run() from adding its 20 s.
    RUN r = run({"--timeout", "0.5"}, {"--run-for", "100"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.select("timeout").size(), 1u);
    EXPECT_EQ(sim_field(r.last("exit"), "signal"), "9");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "timeout");
    // Killed while holding the slot lock: the lock file stays.
    EXPECT_EQ(sim_field(r.last("lockfile"), "present"), "1");
}

TEST_F(SimClientTest, SignalActionAndQuitTimeout) {
    struct {
        std::vector<std::string> args;
        std::vector<std::string> app;
        const char* signal;
        const char* outcome;
    } rows[] = {
        {{"--at", "0.2s signal TERM"}, {"--run-for", "100"}, "15", "signal"},
        {{"--at", "0.2s quit", "--quit-timeout", "0.3"},
         {"--run-for", "100", "--ignore-control"},
         "9",
         "quit_timeout"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        RUN r = run(row.args, row.app);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(sim_field(r.last("exit"), "signal"), row.signal);
        EXPECT_EQ(sim_field(r.last("end"), "outcome"), row.outcome);
        EXPECT_EQ(sim_field(r.last("end"), "signal"), row.signal);
    }
}

TEST_F(SimClientTest, KilledClientLeavesTheApplicationToNoticeIt) {
    // When the client dies, its child would normally pass to init and waitpid could not reach it.
    // As a subreaper this process inherits it instead. The setting belongs to the process, so it
    // stays on for tests that run later.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct {
        std::vector<std::string> args;
        std::vector<std::string> app;
        const char* noticed;
    } rows[] = {
        {{}, {"--run-for", "100"}, "pid"},
        {{"--client-pid", "no"}, {"--run-for", "100", "--dead-after", "0.5"}, "heartbeat"},
        {{"--shmem", "sysv"}, {"--run-for", "100"}, "pid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.noticed);
        // The application appends to its log in every run, so lines from an earlier row would
        // otherwise be counted as this row's.
        unlink((slot_ + "/fake_app.log").c_str());
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--heartbeat-period", "0.1", "--at", "0.3s kill-client"});
        RUN r = run(args, row.app);
        ASSERT_TRUE(WIFSIGNALED(r.wait_status));
        EXPECT_EQ(WTERMSIG(r.wait_status), SIGKILL);
        ASSERT_FALSE(r.log.empty());
        // The kill must be the last thing logged: a killed client gets no chance to write its exit
        // and end events.
        EXPECT_EQ(sim_field(r.log.back(), "ev"), "kill_client");
        pid_t app = atoi(sim_field(r.last("start"), "pid").c_str());
        // A missing pid reads as 0, and both waitpid and kill take 0 to mean a whole process
        // group, which includes this test program. The test must stop before that.
        ASSERT_GT(app, 0);
        int st = 0;
        pid_t got = 0;
        for (int i = 0; i < 100 && got == 0; i++) {  // the orphan is ours now; at most 5 s
            got = waitpid(app, &st, WNOHANG);
            if (got == 0) {
                usleep(50000);
            }
        }
        // The application is killed and reaped before the failure is reported, because FAIL
        // returns at once and the process would otherwise go on running for up to 100 s. An error
        // from waitpid gives -1, skips this block and fails at the next check.
        if (got == 0) {
            kill(app, SIGKILL);
            waitpid(app, &st, 0);
            FAIL() << "the application did not notice the client's end";
        }
        ASSERT_EQ(got, app);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(app_texts("client_dead"), TEXTS({row.noticed}));
        // A segment was marked for removal: it went with the application.
        int key = atoi(sim_field(r.last("client"), "shm_key").c_str());
        if (key != -1) {
            errno = 0;
            EXPECT_EQ(shmget(key, 0, 0), -1);
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST_F(SimClientTest, ApplicationGetsTheClientsEnvironmentAndItsPath) {
    // Set in the test process, this variable passes through fork and execv to the client and must
    // reach the application without an --env option.
    setenv("SIM_CLIENT_TEST_MARK", "passed", 1);
    std::string bin_dir = std::string(CORVANE_BINARY_DIR) + "/bin";
    std::string path = bin_dir + ":" + getenv("PATH");
    // run_raw is used because run() would always name the application by its full path. Here the
    // bare name has to be found through the PATH given with --env. The value "bar=baz" checks that
    // only the first equals sign separates name from value.
    RUN r = run_raw({client_bin,
                     "--slot",
                     slot_,
                     "--log",
                     dir_ + "/log.tsv",
                     "--env",
                     "FOO=bar=baz",
                     "--env",
                     "PATH=" + path,
                     "--app-output",
                     dir_ + "/app.txt",
                     "--",
                     "sim_fake_app",
                     "--run-for",
                     "0.1",
                     "--log-env",
                     "FOO",
                     "--log-env",
                     "PATH",
                     "--log-env",
                     "SIM_CLIENT_TEST_MARK"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(app_texts("env"),
              TEXTS({"FOO=bar=baz", "PATH=" + path, "SIM_CLIENT_TEST_MARK=passed"}));
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "finished");
    EXPECT_EQ(read_text(dir_ + "/app.txt"), "sim_fake_app: run 1\n");
    // The application's output goes to app.txt, so the client's error output must be empty.
    EXPECT_EQ(r.err, "");
}

TEST_F(SimClientTest, WithoutInitDataOrAreaTheApplicationRunsStandalone) {
    RUN r = run({"--no-init-data", "--no-shmem", "--at", "0.1s suspend"}, {"--run-for", "0.3"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_FALSE(exists(slot_ + "/init_data.xml"));
    EXPECT_FALSE(exists(slot_ + "/kesta_mmap_file"));
    TEXTS start = app_texts("start");
    ASSERT_EQ(start.size(), 1u);
    // Only the beginning of the line is compared, so the text after "standalone: " is left open.
    // Both ids are 0 because there is no init data to read them from.
    EXPECT_EQ(start[0].find("run=1 shm_key=0 client_pid=0 standalone: "), 0u) << start[0];
    EXPECT_EQ(sim_field(r.last("client"), "shmem"), "none");
    // Without channels a control message can't be delivered. The client logs it as skipped and
    // carries on, and the job still finishes.
    EXPECT_EQ(sim_field(r.last("skip"), "text"), "<suspend/>");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "finished");
}

TEST_F(SimClientTest, InterruptedClientKillsTheApplication) {
    pid_t pid = start_raw({client_bin, "--slot", slot_, "--log", dir_ + "/log.tsv", "--timeout",
                           "20", "--", app_bin, "--run-for", "100"});
    // The signal must not arrive before the application runs, or there would be nothing to kill,
    // so the log is polled for the start event. The wait is at most 200 times 10 ms, about 2 s,
    // and then the test goes on regardless.
    for (int i = 0; i < 200 && sim_log_select(read_sim_log(dir_ + "/log.tsv"), "start").empty();
         i++) {
        usleep(10000);
    }
    kill(pid, SIGTERM);
    RUN r = finish(pid);
    // An interruption gives exit code 1, as the overall timeout does, and the application is
    // killed with SIGKILL rather than asked to quit.
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.select("interrupted").size(), 1u);
    EXPECT_EQ(sim_field(r.last("exit"), "signal"), "9");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "interrupted");
}

TEST_F(SimClientTest, UsageErrorsExitWith64AndAProgramThatCannotStartWithTwo) {
    struct {
        std::vector<std::string> args;
        const char* first_line;
    } rows[] = {
        {{client_bin, "--", app_bin}, "kesta_client_sim: --slot DIR is required"},
        {{client_bin, "--slot", "x"}, "kesta_client_sim: no program to run"},
        {{client_bin, "--slot", "x", "--bogus", "--", app_bin},
         "kesta_client_sim: unrecognized option '--bogus'"},
        {{client_bin, "--slot", "x", "--bogus=1", "--", app_bin},
         "kesta_client_sim: unrecognized option '--bogus=1'"},
        {{client_bin, "--slot", "x", "--at", "5x suspend", "--", app_bin},
         "kesta_client_sim: --at \"5x suspend\": bad time '5x'"},
        {{client_bin, "--slot", "x", "--shmem", "posix", "--", app_bin},
         "kesta_client_sim: --shmem needs mmap or sysv"},
        {{client_bin, "--slot", "x", "--checkpoint-period", "soon", "--", app_bin},
         "kesta_client_sim: --checkpoint-period needs a number, not 'soon'"},
    };
    for (const auto& row : rows) {
        RUN r = run_raw(row.args);
        EXPECT_EQ(r.exit_code(), 64);
        // The whole error output is compared, so a usage error must print exactly one message and
        // the hint. These rows name no log file, which leaves the exit code and this text as the
        // only things to check.
        EXPECT_EQ(r.err, std::string(row.first_line) +
                             "\nTry 'kesta_client_sim --help' for more information.\n");
    }
    // The options are valid here, so the failure comes later, when the program is started. It gets
    // its own code 2 and is recorded in the log, including an end event, rather than being
    // reported as a usage error.
    RUN r = run_raw(
        {client_bin, "--slot", slot_, "--log", dir_ + "/log.tsv", "--", dir_ + "/no_such_program"});
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_EQ(sim_field(r.last("start_failed"), "error"),
              "can't run " + dir_ + "/no_such_program: No such file or directory");
    EXPECT_EQ(sim_field(r.last("end"), "outcome"), "start_failed");
}

}  // namespace
