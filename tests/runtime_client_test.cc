// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The runtime against a client through real shared memory: a small application linked against
// the runtime (tests/apps/runtime_app) runs in a slot directory that a fake client in this test
// prepared (init data, the mapped file or a System V segment); the test plays the client's side
// of the channels and reads what the application printed, the slot's files and its exit status.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channels.h"
#include "runtime/shmem.h"
#include "sim/client/sim_log.h"
#include "support/errors.h"

namespace {

using Args = std::vector<std::string>;

// An absent file reads as "<missing>" and an empty one as "", so a test can tell a marker file
// that exists without content from one that was never written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares whole lines: "cleared suspended" does not count as "suspended", nor "completing" as
// "completed".
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (l == line)
            return true;
    }
    return false;
}

// Real-time polling for another process; generous limits, never an assertion on duration.
template <typename F>
bool eventually(F done, double seconds = 60) {
    // The condition is tested before the deadline, so it is tried at least once and is tried again
    // after the last sleep before the wait is given up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Selects what prepare() sets up: a mapped file in the slot, a System V segment, or no area at
// all, in which case area() has nothing to refer to.
enum class AREA { MMAP, SYSV, NONE };

// The client's side: slot directory, init data, shared area, the application's process.
class FakeClient {
  public:
    FakeClient() {
        char tmpl[] = "/tmp/runtime_client.XXXXXX";
        if (mkdtemp(tmpl))
            slot_ = tmpl;
    }
    ~FakeClient() {
        // A sanitizer's report in the application lands in its log.
        std::string text = log();
        // Being in the destructor, these checks also run when a failed ASSERT has left the test
        // body early.
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
        // Still set when the test ended before wait_exit(); the process is killed and reaped
        // before its slot is removed.
        if (app_ > 0) {
            kill(app_, SIGKILL);
            waitpid(app_, nullptr, 0);
        }
        // A System V segment outlives the processes that use it unless it is marked for removal.
        // It then disappears with the last attachment, at the latest when this process ends.
        if (shmid_ >= 0)
            shmctl(shmid_, IPC_RMID, nullptr);
        std::string cmd = "rm -rf '" + slot_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", slot_.c_str());
    }

    std::string path(const std::string& name) const { return slot_ + "/" + name; }
    std::string output() const { return read_file(path("app_out.txt")); }
    std::string log() const { return read_file(path("stderr.txt")); }
    SHMEM_CHANNELS& area() { return *area_; }

    // Writes the init data (shm_key and the extra elements) and creates the area.
    void prepare(AREA kind, const std::string& extra = "<client_pid>" + std::to_string(getpid()) +
                                                       "</client_pid>\n") {
        int key = -1;
        if (kind == AREA::SYSV) {
            // The search starts at a key derived from the pid, so two test processes with
            // neighbouring pids start 8 keys apart. IPC_EXCL makes a key in use fail with EEXIST,
            // which moves on to the next one; any other error leaves shmid_ at -1 for the check
            // below.
            for (key = 0x5b000000 + getpid() * 8;; key++) {
                shmid_ = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
                if (shmid_ >= 0 || errno != EEXIST)
                    break;
            }
            ASSERT_GE(shmid_, 0);
            void* p = shmat(shmid_, nullptr, 0);
            // shmat reports failure as the pointer -1, not as null.
            ASSERT_NE(p, reinterpret_cast<void*>(-1));
            area_ = static_cast<SHMEM_CHANNELS*>(p);
        } else if (kind == AREA::MMAP) {
            // The file needs its full size before it is mapped. All zeros stand for empty
            // channels: a test can post right after prepare(). A new System V segment starts
            // zeroed as well.
            write("kesta_mmap_file", std::string(8192, '\0'));
            void* p = nullptr;
            ASSERT_EQ(attach_shmem_mmap(path("kesta_mmap_file").c_str(), &p), 0);
            area_ = static_cast<SHMEM_CHANNELS*>(p);
        }
        // For the mapped file the key stays -1; only the System V kind names a real one. The
        // application reads this file when it starts, so prepare() has to come before start().
        write("init_data.xml",
              "<app_init_data>\n<slot>3</slot>\n<wu_name>wu_7</wu_name>\n"
              "<shm_key>" +
                  std::to_string(key) + "</shm_key>\n" + extra + "</app_init_data>\n");
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // The child leaves through _exit, so that it neither flushes output buffers copied from the
    // test nor runs its exit handlers. Statuses 120, 121 and 122 tell a failed chdir, open and
    // exec apart in wait_exit().
    pid_t start(const Args& args) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(slot_.c_str()) != 0)
                _exit(120);
            // Appending lets two applications in one slot share the file without overwriting each
            // other. Descriptor 2 is not redirected here: stderr.txt is the application's own
            // doing.
            int out = open("app_out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0)
                _exit(121);
            dup2(in, 0);
            dup2(out, 1);
            // The pointers refer to the strings in args, which stay in place until execv replaces
            // the process; the list must end with a null pointer.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(RUNTIME_APP));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(RUNTIME_APP, argv.data());
            _exit(122);
        }
        // Only the first application is remembered. The pid of a second one has to be kept by the
        // caller and passed to wait_exit(), as the destructor knows nothing of it.
        if (app_ < 0)
            app_ = pid;
        return pid;
    }

    // The application's exit status (or 1000 + signal), waiting at most 60 s.
    int wait_exit(pid_t pid = -1) {
        if (pid < 0)
            pid = app_;
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        // Forgotten as soon as it is reaped, so that the destructor does not signal a pid that may
        // by then belong to another process. After a time-out the kill below takes care of it.
        if (pid == app_)
            app_ = -1;
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        // Exit statuses end at 255, so the two ranges cannot meet: a process killed by SIGKILL
        // gives 1009, and the -1 of a time-out matches neither.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    // Reads the whole output each time and consumes nothing, so a line printed earlier satisfies a
    // later call for the same text.
    bool saw(const std::string& line, double seconds = 60) {
        return eventually([&] { return has_line(output(), line); }, seconds);
    }

    // Posts once the channel is empty.
    bool post(MSG_CHANNEL& ch, const std::string& text) {
        // Success means that the previous message has been taken, not that this one has been read;
        // tests wait for the application's answer with saw().
        return eventually([&] { return ch.post_msg(text.c_str()); });
    }
    std::string take(MSG_CHANNEL& ch, double seconds = 60) {
        char buf[1024];
        // Taking the message empties the channel, which is what lets the application post its next
        // one.
        return eventually([&] { return ch.take_msg(buf); }, seconds) ? buf : "<nothing>";
    }

  private:
    std::string slot_;
    SHMEM_CHANNELS* area_ = nullptr;
    int shmid_ = -1;
    pid_t app_ = -1;
};

class RuntimeClient : public testing::Test {
  protected:
    FakeClient client_;
};

TEST_F(RuntimeClient, ControlFlagsOverSystemVSegment) {
    client_.prepare(AREA::SYSV);
    // The arguments are a script that the application works through in order. Each step waits for
    // its flag, and the test posts the next message only after the matching line has appeared.
    client_.start({"init_data", "wait", "suspended", "wait_clear", "suspended", "wait",
                   "reread_app_info", "wait", "quit_requested", "wait", "abort_requested", "finish",
                   "0"});
    SHMEM_CHANNELS& a = client_.area();
    ASSERT_TRUE(client_.saw("slot 3 wu_name wu_7"));
    ASSERT_TRUE(client_.post(a.control, "<suspend/>"));
    ASSERT_TRUE(client_.saw("suspended"));
    ASSERT_TRUE(client_.post(a.control, "<resume/>"));
    ASSERT_TRUE(client_.saw("cleared suspended"));
    // Two requests in one message: the script waits for the first flag before the second, so it
    // reaches "quit_requested" only if both were picked up.
    ASSERT_TRUE(client_.post(a.control, "<reread_app_info/><quit/>"));
    ASSERT_TRUE(client_.saw("quit_requested"));
    ASSERT_TRUE(client_.post(a.control, "<abort/>"));
    ASSERT_TRUE(client_.saw("finishing"));
    // Once the finish has begun, control messages are no longer taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Posted without polling, which also requires that the abort message has already been taken.
    // It must still be lying there after the exit.
    ASSERT_TRUE(a.control.post_msg("<suspend/>"));
    EXPECT_EQ(client_.wait_exit(), 0);
    EXPECT_TRUE(a.control.has_msg());
    // Present but empty for status 0, while the lock file is gone.
    EXPECT_EQ(read_file(client_.path("kesta_finish_called")), "");
    EXPECT_EQ(read_file(client_.path("kesta_lockfile")), "<missing>");
}

TEST_F(RuntimeClient, RequestsEndTheApplicationsWaitAtOnce) {
    client_.prepare(AREA::MMAP);
    // The first wait runs out by itself after 0.2 s. The next two would last an hour, so their
    // lines can appear within the limit of saw() only if a message ends them.
    client_.start({"request", "0.2", "request", "3600", "request", "3600", "finish", "0"});
    SHMEM_CHANNELS& a = client_.area();
    ASSERT_TRUE(client_.saw("not woken"));
    ASSERT_TRUE(client_.post(a.control, "<suspend/>"));
    ASSERT_TRUE(client_.saw("woken suspended=1 suspend_network=0"));
    ASSERT_TRUE(client_.post(a.heartbeat, "<heartbeat/><suspend_network/>"));
    // The suspension from the first message still holds, since nothing has resumed the
    // application.
    ASSERT_TRUE(client_.saw("woken suspended=1 suspend_network=1"));
    EXPECT_EQ(client_.wait_exit(), 0);
}

TEST_F(RuntimeClient, QuitOrAbortDuringACheckpointEndsTheProcess) {
    struct {
        const char* msg;
        int status;
    } rows[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    // Each row gets its own client, as leftover files or messages in a shared slot would spoil the
    // checks of the second row.
    for (auto& row : rows) {
        FakeClient client;
        // The extra text replaces the default one, so the client_pid has to be given again.
        client.prepare(AREA::MMAP, "<checkpoint_period>1</checkpoint_period>\n<client_pid>" +
                                       std::to_string(getpid()) + "</client_pid>\n");
        // Status 5 is what a process that got past its checkpoint would return; 0 or 194 therefore
        // shows that the request ended it before the finish.
        client.start({"checkpoint", "finish", "5"});
        ASSERT_TRUE(client.saw("in_checkpoint")) << row.msg;
        ASSERT_TRUE(client.post(client.area().control, row.msg));
        EXPECT_EQ(client.wait_exit(), row.status) << row.msg;
        EXPECT_TRUE(has_line(client.output(), "completing")) << row.msg;
        EXPECT_FALSE(has_line(client.output(), "completed")) << row.msg;
        // Even the quit, with its status 0, does not count as a finished job.
        EXPECT_EQ(read_file(client.path("kesta_finish_called")), "<missing>");
        EXPECT_EQ(read_file(client.path("kesta_lockfile")), "<missing>");
    }
}

TEST_F(RuntimeClient, StatusMessagesAndAFullStatusChannel) {
    client_.prepare(AREA::MMAP);
    // The second report follows while the first is still unread, so it fails and its values 9, 9
    // and 0.9 are lost. The wait after it holds back the third report until the test has emptied
    // the channel.
    client_.start(
        {"report",          "1.5",        "1", "0.25", "report", "9",    "9",   "0.9",    "wait",
         "reread_app_info", "report_aux", "2", "1",    "0.5",    "4242", "100", "2048.5", "wait",
         "quit_requested",  "finish",     "0"});
    SHMEM_CHANNELS& a = client_.area();
    // Awaited before the channel is read: taking the first report earlier could make room for the
    // second one, and it would not fail.
    ASSERT_TRUE(client_.saw("report " + std::to_string(ERR_WRITE)));
    EXPECT_EQ(client_.take(a.status),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // Serves only as the signal to go on; the status channel is empty by now.
    ASSERT_TRUE(client_.post(a.control, "<reread_app_info/>"));
    // The arguments 2, 1, 0.5, 4242, 100 and 2048.5 come back in this order, the times and the
    // fraction in exponent form and the byte counts in fixed form.
    EXPECT_EQ(client_.take(a.status),
              "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>4242</other_pid>\n"
              "<bytes_sent>100.000000</bytes_sent>\n"
              "<bytes_received>2048.500000</bytes_received>\n");
    ASSERT_TRUE(client_.post(a.control, "<quit/>"));
    EXPECT_EQ(client_.wait_exit(), 0);
    EXPECT_TRUE(has_line(client_.output(), "report 0"));
}

TEST_F(RuntimeClient, TrickleUpNoticeRetriedWhileTheChannelIsFull) {
    client_.prepare(AREA::MMAP);
    SHMEM_CHANNELS& a = client_.area();
    // Fills the channel before the application exists, so that its very first attempt to announce
    // the trickle finds no room.
    ASSERT_TRUE(a.trickle_up.post_msg("unread"));
    client_.start({"trickle", "cpu_time", "<cpu_time>5.000000</cpu_time>", "wait", "quit_requested",
                   "finish", "0"});
    // The call succeeds and the file is written although the notice cannot be delivered yet.
    ASSERT_TRUE(client_.saw("trickle 0"));
    EXPECT_EQ(read_file(client_.path("trickle_up.xml")),
              "<variety>cpu_time</variety>\n<cpu_time>5.000000</cpu_time>");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // tries while full
    // The retries have not replaced the message that was there; once it is taken, a later attempt
    // gets through.
    EXPECT_EQ(client_.take(a.trickle_up, 1), "unread");
    EXPECT_EQ(client_.take(a.trickle_up), "<have_new_trickle_up/>\n");
    ASSERT_TRUE(client_.post(a.control, "<quit/>"));
    EXPECT_EQ(client_.wait_exit(), 0);
    EXPECT_FALSE(a.trickle_up.has_msg());  // sent once
}

TEST_F(RuntimeClient, BothAnnouncementsInOrderOnePerMessage) {
    client_.prepare(AREA::MMAP);
    client_.start({"rdp", "localhost:5901", "webgfx", "http://localhost:8080/", "wait",
                   "quit_requested", "finish", "0"});
    SHMEM_CHANNELS& a = client_.area();
    // The web address is expected first although the script asks for the remote desktop first. The
    // second announcement can follow only when the first has left the channel.
    EXPECT_EQ(client_.take(a.announce),
              "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    EXPECT_EQ(client_.take(a.announce),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ASSERT_TRUE(client_.post(a.control, "<quit/>"));
    EXPECT_EQ(client_.wait_exit(), 0);
}

TEST_F(RuntimeClient, ClientProcessGoneMeansClientDead) {
    // A process that does nothing but exist, so that the test can decide when the client dies.
    pid_t fake = fork();
    if (fake == 0) {
        pause();
        _exit(0);
    }
    client_.prepare(AREA::MMAP, "<client_pid>" + std::to_string(fake) + "</client_pid>\n");
    client_.start({"wait", "client_dead", "finish", "0"});
    // The application must have started while the client was alive, so that it sees it disappear.
    ASSERT_TRUE(client_.saw("init 0"));
    kill(fake, SIGKILL);
    // Without this the killed child would remain as a zombie, which keeps its pid and can still be
    // found by it.
    waitpid(fake, nullptr, 0);
    ASSERT_TRUE(client_.saw("client_dead", 30));
    EXPECT_EQ(client_.wait_exit(), 0);
    std::string log = client_.log();
    EXPECT_NE(log.find(" KESTA client no longer exists - exiting\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos) << log;
}

// The 30 s heartbeat time-out itself is checked tick by tick on the timer's handler (TimerTick
// tests); here the heartbeats cross a real process boundary.
TEST_F(RuntimeClient, HeartbeatsCarryTheNetworkSuspension) {
    client_.prepare(AREA::MMAP, "");  // no client_pid: the heartbeats count
    client_.start({"wait", "suspend_network", "wait_clear", "suspend_network", "wait",
                   "quit_requested", "finish", "0"});
    SHMEM_CHANNELS& a = client_.area();
    ASSERT_TRUE(client_.post(a.heartbeat, "<heartbeat/><suspend_network/>"));
    ASSERT_TRUE(client_.saw("suspend_network"));
    // A heartbeat without the element ends the suspension; no separate message is needed for that.
    ASSERT_TRUE(client_.post(a.heartbeat, "<heartbeat/>"));
    ASSERT_TRUE(client_.saw("cleared suspend_network"));
    ASSERT_TRUE(client_.post(a.control, "<quit/>"));
    EXPECT_EQ(client_.wait_exit(), 0);
    EXPECT_FALSE(has_line(client_.output(), "client_dead"));
    EXPECT_EQ(client_.log().find("No heartbeat"), std::string::npos) << client_.log();
}

// A second application in the slot of a running one leaves after its wait without writing any
// of the slot's files: the running job's end is its own to report.
TEST_F(RuntimeClient, SecondApplicationInALockedSlotLeavesItUntouched) {
    client_.prepare(AREA::MMAP);
    pid_t first = client_.start({"wait", "quit_requested", "finish", "0"});
    // The first application has to hold the lock before the second starts, or the two could change
    // roles.
    ASSERT_TRUE(client_.saw("init 0"));
    // The second one waits its 35 s on a virtual clock; the lock is the real one of the first.
    pid_t second = client_.start({"--fake-clock", "finish", "0"});
    EXPECT_EQ(client_.wait_exit(second), 0);
    // Looked at while the first application is still waiting, so a file found here could only come
    // from the second.
    EXPECT_EQ(read_file(client_.path("kesta_temporary_exit")), "<missing>");
    EXPECT_EQ(read_file(client_.path("kesta_finish_called")), "<missing>");
    std::string log = client_.log();
    EXPECT_NE(
        log.find(" Can't acquire lockfile (" + std::to_string(ERR_FCNTL) + ") - waiting 35s\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(" Can't acquire lockfile (" + std::to_string(ERR_FCNTL) +
                       ") - exiting: another process holds this slot; none of its files are "
                       "touched\n"),
              std::string::npos)
        << log;
    // The first one still holds the slot and ends as it would have.
    ASSERT_TRUE(client_.post(client_.area().control, "<quit/>"));
    EXPECT_EQ(client_.wait_exit(first), 0);
    EXPECT_EQ(read_file(client_.path("kesta_finish_called")), "");
    EXPECT_EQ(read_file(client_.path("kesta_temporary_exit")), "<missing>");
    EXPECT_EQ(read_file(client_.path("kesta_lockfile")), "<missing>");
}

TEST_F(RuntimeClient, SegmentationFaultReportAndStatus193) {
    client_.prepare(AREA::MMAP);
    client_.start({"segv"});
    // A plain exit status, not 1011 (1000 + signal 11): the signal was caught and turned into an
    // exit after the report.
    EXPECT_EQ(client_.wait_exit(), 193);
    std::string log = client_.log();
    EXPECT_NE(log.find("SIGSEGV: segmentation violation\nStack trace ("), std::string::npos) << log;
    EXPECT_NE(log.find(" frames):\n"), std::string::npos);
    // The text compared is 12 characters long, so nothing may follow it in the log.
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

TEST_F(RuntimeClient, SigpipeIsSurvived) {
    client_.prepare(AREA::MMAP);
    client_.start({"sigpipe", "finish", "0"});
    // If the signal had its default effect, the process would die of it and this would be 1013.
    EXPECT_EQ(client_.wait_exit(), 0);
    EXPECT_TRUE(has_line(client_.output(), "survived"));
    EXPECT_NE(client_.log().find("SIGPIPE: write on a pipe with no reader\n"), std::string::npos);
}

TEST_F(RuntimeClient, StandaloneWithoutInitData) {
    // Without prepare() there is neither an init_data.xml nor a shared area in the slot.
    client_.start({"standalone", "report", "1", "0", "0.1", "trickle", "v", "t", "finish", "0"});
    EXPECT_EQ(client_.wait_exit(), 0);
    // The complete output is compared: reporting and trickling succeed with no client there, and
    // nothing else is printed.
    EXPECT_EQ(client_.output(), "init 0\nstandalone 1\nreport 0\ntrickle 0\nfinishing\n");
    EXPECT_EQ(read_file(client_.path("kesta_finish_called")), "");
    std::string log = client_.log();
    EXPECT_NE(log.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" called kesta_finish(0)\n"), std::string::npos);
}

TEST_F(RuntimeClient, TemporaryExitFileForTheClient) {
    client_.prepare(AREA::MMAP);
    client_.start(
        {"temp_exit", "86400", "VM Hypervisor was unable to allocate enough memory.", "notice"});
    EXPECT_EQ(client_.wait_exit(), 0);
    // The delay, the reason and the last argument, one to a line; the process itself exits with 0.
    EXPECT_EQ(read_file(client_.path("kesta_temporary_exit")),
              "86400\nVM Hypervisor was unable to allocate enough memory.\nnotice\n");
    EXPECT_EQ(read_file(client_.path("kesta_lockfile")), "<missing>");
}

// A whole session with the simulated client: control messages, status, trickle-up and an
// announcement taken by it, and the temporary exit it finds at the end.
TEST(RuntimeSimClient, SessionWithTheSimulatedClient) {
    char tmpl[] = "/tmp/runtime_sim.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The inner quotes keep the shell from splitting the timed actions and from taking the angle
    // brackets of the trickle text as redirections. The script waits for suspend, resume and quit
    // in the order in which they are sent at 1, 2 and 3 s.
    std::string cmd = std::string("'") + CORVANE_BINARY_DIR + "/bin/kesta_client_sim' --quiet" +
                      " --log " + dir + "/log --app-output " + dir + "/app.txt --timeout 60" +
                      " --at '1s suspend' --at '2s resume' --at '3s quit' --slot " + dir +
                      "/slot -- '" + RUNTIME_APP + "' wait suspended wait_clear suspended" +
                      " report 1 0 0.5 trickle cpu_time '<cpu_time>1</cpu_time>' webgfx" +
                      " http://localhost:8080/ wait quit_requested temp_exit 86400 later plain";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<SIM_EVENT> log = read_sim_log(dir + "/log");
    // Requires exactly one event of the kind. When there is none it returns an empty event, so
    // that the checks go on and fail instead of reading past the end of the list.
    auto one = [&](const std::string& ev) {
        std::vector<SIM_EVENT> found = sim_log_select(log, ev);
        EXPECT_EQ(found.size(), 1u) << ev;
        return found.empty() ? SIM_EVENT{} : found[0];
    };
    EXPECT_EQ(sim_field(one("status"), "fraction_done"), "5.000000e-01");
    SIM_EVENT trickle = one("trickle_up");
    EXPECT_EQ(sim_field(trickle, "present"), "1");
    EXPECT_EQ(sim_field(trickle, "variety"), "cpu_time");
    EXPECT_EQ(sim_field(trickle, "content"), "<variety>cpu_time</variety>\n<cpu_time>1</cpu_time>");
    EXPECT_EQ(sim_field(one("announce"), "value"), "http://localhost:8080/");
    EXPECT_EQ(sim_field(one("exit"), "status"), "0");
    SIM_EVENT temp = one("temporary_exit");
    EXPECT_EQ(sim_field(temp, "delay"), "86400");
    EXPECT_EQ(sim_field(temp, "reason"), "later");
    EXPECT_EQ(sim_field(one("lockfile"), "present"), "0");
    // The temporary exit adds no line of its own, so the output ends with the quit.
    EXPECT_EQ(read_file(dir + "/app.txt"),
              "init 0\nsuspended\ncleared suspended\nreport 0\ntrickle 0\nannounced\n"
              "quit_requested\n");
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
