// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane's own command line as a person and as the client meet it: the arguments it does not
// know are named in one line on the terminal only when it is run by hand (standard error a
// terminal, no client's init data), never in the slot's log, and --trickle=S reads as
// --trickle S. corvane runs on the simulated VirtualBox in a folder without a job description,
// so that it ends at once (with -108, "can't open job file").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class CommandLine : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/corvane_cmdline_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // Runs corvane in `dir` with the arguments; with `terminal` its standard error (and output)
    // is a pseudo-terminal, else a file. Returns what reached the terminal or the file.
    std::string run(bool terminal, const std::vector<std::string>& args) {
        std::vector<std::string> argv_text = {"corvane"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argv_text.size() + 1);
        for (std::string& a : argv_text)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::string seen_path = dir + "/seen.txt";
        int master = -1;
        pid_t pid = terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
        if (pid == 0) {
            if (!terminal) {
                int fd = open(seen_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                    _exit(126);
            }
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            setenv("PATH", CORVANE_SIM_BIN_DIR, 1);
            setenv("VBOX_USER_HOME", (dir + "/vbox").c_str(), 1);
            execv(CORVANE_PROGRAM, argv.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        std::string seen;
        if (terminal) {
            char buf[4096];
            for (;;) {
                ssize_t n = read(master, buf, sizeof(buf));
                if (n > 0)
                    seen.append(buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break;  // EIO once corvane has closed the terminal
            }
            close(master);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (-108 & 0xff)) << status;
        if (!terminal)
            seen = read_text(seen_path);
        std::string text;  // without the terminal's carriage returns
        for (char c : seen)
            if (c != '\r')
                text += c;
        return text;
    }
};

TEST_F(CommandLine, UnknownArgumentsAreNamedOnTheTerminalOfAPersonOnly) {
    const std::string line =
        "corvane: ignoring unrecognized arguments '--newer-option' 'x' (see corvane --help)\n";
    struct {
        const char* name;
        bool terminal, client;
        std::string shown;
    } rows[] = {
        {"by hand on a terminal", true, false, line},
        {"a client's init data in the slot", true, true, ""},
        {"standard error not a terminal", false, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unlink((dir + "/stderr.txt").c_str());
        if (row.client)
            write_text(dir + "/init_data.xml", "<app_init_data>\n</app_init_data>\n");
        else
            unlink((dir + "/init_data.xml").c_str());
        EXPECT_EQ(run(row.terminal, {"--newer-option", "x", "--trickle=3600"}), row.shown);
        std::string log = read_text(dir + "/stderr.txt");
        EXPECT_EQ(log.find("ignoring"), std::string::npos) << log;
        EXPECT_NE(log.find("Feature: Enabling trickle-ups (Interval: 3600.000000)"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
