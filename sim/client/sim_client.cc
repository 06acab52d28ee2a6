// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// kesta_client_sim: a stand-in for the KESTA client that runs one job's application in a slot
// directory. It writes the init data, creates the shared area, starts the application, sends
// heartbeats and scripted control messages, takes the application's messages, and reports how
// each run ended. Single-threaded; docs/sim-client.md describes the interface.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/client/sim_init_data.h"
#include "sim/client/sim_log.h"
#include "sim/client/sim_script.h"
#include "sim/client/sim_shmem.h"
#include "support/clock.h"
#include "tools/cli.h"

// One polling loop drives the session: each pass checks whether the application has ended, fires
// due script actions, sends heartbeats, moves queued messages into the shared area and takes the
// application's messages out, then sleeps until the next thing is due. The options are parsed
// first, and setup prepares slot, log, area and init data in that order because each later step
// uses the earlier ones. A run starts with cleared leftovers and queues, while the init document,
// the held channels and the heartbeat and network states carry over to a restarted run. Results
// pass through one event function that feeds both log and timeline.
extern char** environ;

namespace {

// Says that the session ran to its end, not that the application succeeded: its own status or
// signal is reported in the "end" event.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_KILLED = 1;
constexpr int EXIT_SETUP = 2;  // the slot, the shared area or the program (usage: EXIT_USAGE)

const CLI_TOOL TOOL{"kesta_client_sim"};

const char* const HELP =
    "Usage: kesta_client_sim [OPTION...] --slot DIR [--] PROGRAM [ARG...]\n"
    "Plays the KESTA client towards one job: writes init_data.xml and makes the\n"
    "shared area in the slot DIR, runs PROGRAM there, sends heartbeats and scripted\n"
    "control messages, takes what it reports, and tells how each run ended.\n"
    "A value option takes --opt VALUE or --opt=VALUE.\n"
    "\n"
    "Slot and init data:\n"
    "  --slot DIR  --init-template FILE  --no-init-data  --slot-number N\n"
    "  --checkpoint-period S  --project-dir DIR  --kesta-dir DIR  --wu-name NAME\n"
    "  --result-name NAME  --ncpus N  --vbox-window  --using-sandbox\n"
    "  --client-version M.m.r  --client-pid yes|no|N  --wu-cpu-time S\n"
    "  --starting-elapsed-time S  --host-features TEXT  --init NAME=VALUE\n"
    "Preferences:\n"
    "  --cpu-usage-limit P  --max-bytes-sec-down B  --max-bytes-sec-up B\n"
    "  --daily-xfer-limit-mb M  --pref NAME=VALUE\n"
    "Shared area:\n"
    "  --shmem mmap|sysv  --shm-key N  --no-shmem\n"
    "Application, heartbeats and script:\n"
    "  --env NAME=VALUE  --app-output FILE  --heartbeat-period S  --no-heartbeat\n"
    "  --network-suspended  --poll S  --script FILE  --at \"TIME ACTION...\"\n"
    "Ending and restarting:\n"
    "  --timeout S  --quit-timeout S  --restart  --restart-delay S  --max-runs N\n"
    "  --trickle-dir DIR\n"
    "Output:\n"
    "  --log FILE  --quiet  --verbose\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 the session ended with the application's own exit, 1 timeout or\n"
    "interrupted, 2 set-up error (slot, shared area, program), 64 usage error.\n"
    "See kesta_client_sim(1).\n";

using SETTINGS = std::vector<std::pair<std::string, std::string>>;

// The steps of starting the application in its child process, the last being the exec.
enum START_STEP { START_STEP_EXEC = 1, START_STEP_DEV_NULL, START_STEP_OUTPUT, START_STEP_SLOT };

// Zero in timeout or quit_timeout means no limit, and a negative restart_delay means that the
// delay in the application's own file is used. The parser refuses these values on the command
// line, so they can serve as the "not given" marks.
struct OPTIONS {
    std::string slot;
    std::string init_template;
    bool no_init_data = false;
    SETTINGS init_set;  // explicit top-level elements (values escaped)
    SETTINGS pref_set;  // explicit preferences (values escaped)
    std::string project_dir;
    std::string client_pid = "yes";
    std::string host_features;
    bool host_features_given = false;
    std::string shmem = "mmap";
    int shm_key = 0;
    bool no_shmem = false;
    std::vector<std::string> env;
    std::string app_output;
    double heartbeat_period = 1;
    double poll = 0.1;
    bool no_heartbeat = false;
    bool network_suspended = false;
    std::vector<SIM_ACTION> script;
    double timeout = 0;
    double quit_timeout = 0;
    bool restart = false;
    double restart_delay = -1;
    int max_runs = 5;
    std::string trickle_dir;
    std::string log_path;
    bool quiet = false;
    bool verbose = false;
    std::vector<std::string> argv;
};

// Set by the signal handler and read by the loops in run. This type is what the C standard lets a
// handler write to.
volatile sig_atomic_t interrupted = 0;

// Sets just a flag, so that killing the application, logging and removing the area happen in the
// main loop, where calls such as printf are allowed.
void on_interrupt(int) {
    interrupted = 1;
}

[[noreturn]] void usage_error(const std::string& text) {
    exit(TOOL.usage_error(text));
}

// The whole text must be a number: "5s" stops at the s and fails, and so does a value out of
// range, which sets errno. v may have been changed even when the result is false, so callers must
// not use it then.
bool parse_number(const std::string& s, double& v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return *end == 0 && errno == 0;
}

bool parse_int(const std::string& s, long& v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8.
    v = strtol(s.c_str(), &end, 0);
    return *end == 0 && errno == 0;
}

// present tells a missing file from an empty one, which both return an empty string. report_left
// needs the difference, since an empty kesta_finish_called still counts as a finish.
std::string read_file(const std::string& path, bool& present) {
    std::ifstream in(path, std::ios::binary);
    present = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Does not require the path to exist and does not resolve links or "..". If the working directory
// can't be found, the path comes back as it was.
std::string make_absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// Creates the parents from the left: "/a/b" tries "/a", then "/a/b". The search starts behind the
// first character, so the leading slash does not yield an empty name. EEXIST is accepted on the
// way, and the final stat makes sure that the last name is a directory and not a file.
bool mkdir_p(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) {
        return "";
    }
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Value between "<tag>" and the next '<' in a message, or false.
bool tag_value(const std::string& msg, const std::string& tag, std::string& value) {
    std::string open = "<" + tag + ">";
    size_t p = msg.find(open);
    if (p == std::string::npos) {
        return false;
    }
    p += open.size();
    size_t e = msg.find('<', p);
    // Without a following '<' the value runs to the end of the message. An element that is there
    // but empty gives an empty value and true, which keeps it apart from a missing one.
    value = trim(msg.substr(p, e == std::string::npos ? std::string::npos : e - p));
    return true;
}

// Text that is not a number is shown as it came, so an odd value from the application stays
// visible. fmt must take exactly one double: "2.500000e-01" with "%.4f" becomes "0.2500".
std::string format_number(const std::string& s, const char* fmt) {
    double v;
    if (!parse_number(s, v)) {
        return s;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

// A setting's value as the timeline shows it: the authenticator and passwords are not shown.
std::string shown_value(const std::pair<std::string, std::string>& setting) {
    const std::string& name = setting.first;
    bool secret = name == "authenticator" || name.find("passwd") != std::string::npos ||
                  name.find("password") != std::string::npos;
    return secret ? "(hidden)" : setting.second;
}

// ---------------------------------------------------------------------------------------------
// Options

void set_setting(SETTINGS& list, const std::string& name, const std::string& escaped) {
    for (auto& s : list) {
        if (s.first == name) {
            s.second = escaped;
            return;
        }
    }
    list.emplace_back(name, escaped);
}

// Checks the number but returns the user's own text, so the init data shows it exactly as it was
// typed.
std::string number_text(const std::string& opt, const std::string& v) {
    double d;
    if (!parse_number(v, d)) {
        usage_error(opt + " needs a number, not '" + v + "'");
    }
    return v;
}

// Splits at the first '=', so "a=b=c" sets a to "b=c", and an empty value is allowed. The name
// becomes an XML element name, which is why it is held to letters, digits and underscores and
// can't start with a digit.
void parse_name_value(const std::string& opt, const std::string& v, SETTINGS& list) {
    size_t eq = v.find('=');
    std::string name = v.substr(0, eq);
    bool ok = eq != std::string::npos && !name.empty() &&
              (isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name) {
        ok = ok && (isalnum(static_cast<unsigned char>(c)) || c == '_');
    }
    if (!ok) {
        usage_error(opt + " needs NAME=VALUE, not '" + v + "'");
    }
    set_setting(list, name, sim_xml_escape(v.substr(eq + 1)));
}

// Options end at "--" or at the first argument that does not start with two dashes; from there on
// the words belong to the program, even if they look like options. Script text is collected first
// and parsed last, so script files come before --at lines whatever their order on the command
// line.
OPTIONS parse_options(int argc, char** argv) {
    OPTIONS o;
    std::vector<std::string> at_lines;
    std::vector<std::string> script_files;
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            exit(TOOL.help(HELP));
        }
        if (arg == "--version") {
            exit(TOOL.version());
        }
        if (arg.compare(0, 2, "--") != 0) {
            break;
        }
        std::string name = arg, value;
        bool has_value = false;
        // Only the first '=' separates option and value, so --init=NAME=VALUE keeps NAME=VALUE
        // whole.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Part of the long chain below: false means "another option, try the next", while a flag
        // that was given a value ends the program.
        auto flag = [&](const char* n) {
            if (name != n) {
                return false;
            }
            if (has_value) {
                usage_error(name + " takes no value");
            }
            return true;
        };
        auto val = [&](const char* n) {
            if (name != n) {
                return false;
            }
            if (!has_value) {
                if (i + 1 >= argc) {
                    usage_error(name + " needs a value");
                }
                // Takes the next argument whatever it looks like: "--slot --quiet" names a slot
                // "--quiet". Moving i on keeps the loop from reading the value as an option.
                value = argv[++i];
            }
            return true;
        };
        double d;
        long l;
        if (val("--slot")) {
            o.slot = value;
        } else if (val("--init-template")) {
            o.init_template = value;
        } else if (flag("--no-init-data")) {
            o.no_init_data = true;
        } else if (val("--slot-number")) {
            if (!parse_int(value, l)) {
                usage_error("--slot-number needs an integer");
            }
            set_setting(o.init_set, "slot", value);
        } else if (val("--checkpoint-period")) {
            set_setting(o.init_set, "checkpoint_period", number_text(name, value));
        } else if (val("--project-dir")) {
            // Made absolute because the application reads it from the init data while its working
            // directory is the slot, not the directory the user typed the path in.
            o.project_dir = make_absolute(value);
            set_setting(o.init_set, "project_dir", sim_xml_escape(o.project_dir));
        } else if (val("--kesta-dir")) {
            set_setting(o.init_set, "kesta_dir", sim_xml_escape(make_absolute(value)));
        } else if (val("--wu-name")) {
            set_setting(o.init_set, "wu_name", sim_xml_escape(value));
        } else if (val("--result-name")) {
            set_setting(o.init_set, "result_name", sim_xml_escape(value));
        } else if (val("--ncpus")) {
            set_setting(o.init_set, "ncpus", number_text(name, value));
        } else if (flag("--vbox-window")) {
            set_setting(o.init_set, "vbox_window", "1");
        } else if (flag("--using-sandbox")) {
            set_setting(o.init_set, "using_sandbox", "1");
        } else if (val("--client-version")) {
            int a, b, c;
            char extra;
            // The trailing %c catches extra text: "8.0.2" converts three items and passes,
            // "8.0.2x" converts four and is refused, and "8.0" converts just two.
            if (sscanf(value.c_str(), "%d.%d.%d%c", &a, &b, &c, &extra) != 3) {
                usage_error("--client-version needs MAJOR.MINOR.RELEASE");
            }
            set_setting(o.init_set, "major_version", std::to_string(a));
            set_setting(o.init_set, "minor_version", std::to_string(b));
            set_setting(o.init_set, "release", std::to_string(c));
        } else if (val("--client-pid")) {
            // A number is checked here but kept as text; setup later turns "yes" into the client's
            // own pid.
            if (value != "yes" && value != "no" && !(parse_int(value, l) && l >= 0)) {
                usage_error("--client-pid needs yes, no or a process id");
            }
            o.client_pid = value;
        } else if (val("--wu-cpu-time")) {
            set_setting(o.init_set, "wu_cpu_time", number_text(name, value));
        } else if (val("--starting-elapsed-time")) {
            set_setting(o.init_set, "starting_elapsed_time", number_text(name, value));
        } else if (val("--host-features")) {
            o.host_features = value;
            o.host_features_given = true;
        } else if (val("--cpu-usage-limit")) {
            set_setting(o.pref_set, "cpu_usage_limit", number_text(name, value));
        } else if (val("--max-bytes-sec-down")) {
            set_setting(o.pref_set, "max_bytes_sec_down", number_text(name, value));
        } else if (val("--max-bytes-sec-up")) {
            set_setting(o.pref_set, "max_bytes_sec_up", number_text(name, value));
        } else if (val("--daily-xfer-limit-mb")) {
            set_setting(o.pref_set, "daily_xfer_limit_mb", number_text(name, value));
        } else if (val("--init")) {
            parse_name_value(name, value, o.init_set);
        } else if (val("--pref")) {
            parse_name_value(name, value, o.pref_set);
        } else if (val("--shmem")) {
            if (value != "mmap" && value != "sysv") {
                usage_error("--shmem needs mmap or sysv");
            }
            o.shmem = value;
        } else if (val("--shm-key")) {
            if (!parse_int(value, l) || l <= 0 || l > INT_MAX) {
                usage_error("--shm-key needs a positive integer");
            }
            o.shm_key = static_cast<int>(l);
        } else if (flag("--no-shmem")) {
            o.no_shmem = true;
        } else if (val("--env")) {
            if (value.find('=') == std::string::npos || value[0] == '=') {
                usage_error("--env needs NAME=VALUE");
            }
            o.env.push_back(value);
        } else if (val("--app-output")) {
            o.app_output = make_absolute(value);
        } else if (val("--heartbeat-period")) {
            if (!parse_number(value, d) || d <= 0) {
                usage_error("--heartbeat-period needs a positive number");
            }
            o.heartbeat_period = d;
        } else if (val("--poll")) {
            if (!parse_number(value, d) || d <= 0) {
                usage_error("--poll needs a positive number");
            }
            o.poll = d;
        } else if (flag("--no-heartbeat")) {
            o.no_heartbeat = true;
        } else if (flag("--network-suspended")) {
            o.network_suspended = true;
        } else if (val("--script")) {
            script_files.push_back(value);
        } else if (val("--at")) {
            at_lines.push_back("at " + value);
        } else if (val("--timeout")) {
            if (!parse_number(value, d) || d <= 0) {
                usage_error("--timeout needs a positive number");
            }
            o.timeout = d;
        } else if (val("--quit-timeout")) {
            if (!parse_number(value, d) || d <= 0) {
                usage_error("--quit-timeout needs a positive number");
            }
            o.quit_timeout = d;
        } else if (flag("--restart")) {
            o.restart = true;
        } else if (val("--restart-delay")) {
            if (!parse_number(value, d) || d < 0) {
                // Zero is allowed here, unlike for the periods and timeouts, and means a restart
                // without waiting.
                usage_error("--restart-delay needs a number of seconds");
            }
            o.restart_delay = d;
        } else if (val("--max-runs")) {
            if (!parse_int(value, l) || l < 1 || l > 1000) {
                usage_error("--max-runs needs a number from 1 to 1000");
            }
            o.max_runs = static_cast<int>(l);
        } else if (val("--trickle-dir")) {
            o.trickle_dir = make_absolute(value);
        } else if (val("--log")) {
            o.log_path = value;
        } else if (flag("--quiet")) {
            o.quiet = true;
        } else if (flag("--verbose")) {
            o.verbose = true;
        } else {
            exit(TOOL.unrecognized(arg));
        }
    }
    for (; i < argc; i++) {
        o.argv.push_back(argv[i]);
    }
    if (o.slot.empty()) {
        usage_error("--slot DIR is required");
    }
    if (o.argv.empty()) {
        usage_error("no program to run");
    }
    for (const std::string& f : script_files) {
        std::string e = parse_script_file(f, o.script);
        if (!e.empty()) {
            usage_error(e);
        }
    }
    for (const std::string& line : at_lines) {
        std::string e = parse_script_line(line, o.script);
        if (!e.empty()) {
            // Cuts off the three characters "at " that were put in front of the line, so the
            // message shows what the user typed.
            usage_error("--at \"" + line.substr(3) + "\": " + e);
        }
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Host description for the default init data

std::string cpuinfo_field(const std::string& cpuinfo, const std::string& key) {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                return trim(line.substr(colon + 1));
            }
        }
    }
    return "";
}

std::string host_info_element(const OPTIONS& o) {
    bool present;
    std::string cpuinfo = read_file("/proc/cpuinfo", present);
    std::string features =
        o.host_features_given ? o.host_features : cpuinfo_field(cpuinfo, "flags");
    if (features.size() > 1000) {
        // The application's p_features field holds 1023 characters; keep the virtualisation
        // flags and as many others as fit, at word boundaries.
        std::istringstream in(features);
        std::string word, first, rest;
        while (in >> word) {
            // The two flags that report hardware virtualisation are gathered in front, so that the
            // cut at the end of the list takes other flags instead.
            std::string& to = word == "vmx" || word == "svm" ? first : rest;
            to += (to.empty() ? "" : " ") + word;
        }
        features = first.empty() ? rest : rest.empty() ? first : first + " " + rest;
        // Looks backwards for a space at position 1000 or before, so the cut falls between two
        // words: with the last such space at 996, the first 996 characters are kept.
        size_t cut = features.rfind(' ', 1000);
        features.resize(cut == std::string::npos ? 1000 : cut);
    }
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "";
    // Multiplied as a double and printed with "%.0f", which gives the bytes as a whole number
    // without an exponent.
    double mem = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    char m[64];
    snprintf(m, sizeof(m), "%.0f", mem);
    std::string s = "<host_info>\n";
    s += "<p_ncpus>" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "</p_ncpus>\n";
    s += "<p_vendor>" + sim_xml_escape(cpuinfo_field(cpuinfo, "vendor_id")) + "</p_vendor>\n";
    s += "<p_model>" + sim_xml_escape(cpuinfo_field(cpuinfo, "model name")) + "</p_model>\n";
    s += "<p_features>" + sim_xml_escape(features) + "</p_features>\n";
    s += std::string("<m_nbytes>") + m + "</m_nbytes>\n";
    s += "<os_name>Linux</os_name>\n";
    s += "<os_version>" + sim_xml_escape(release) + "</os_version>\n";
    s += "</host_info>";
    return s;
}

// ---------------------------------------------------------------------------------------------
// The client

// What a "when" line watches of its slot file: a change of any of these fires it (a file
// replaced by a rename has a new inode even when its size and time are the same).
struct FILE_MARK {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;

    bool operator==(const FILE_MARK& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime_ns == o.mtime_ns;
    }
};

FILE_MARK file_mark(const std::string& path) {
    FILE_MARK m;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        m.exists = true;
        m.dev = st.st_dev;
        m.ino = st.st_ino;
        m.size = st.st_size;
        // Seconds and nanoseconds are joined into one number, so 1.5 s becomes 1500000000 and two
        // writes within the same second can still differ.
        m.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return m;
}

struct WATCHED {
    SIM_ACTION action;
    FILE_MARK mark;  // the file as the run found it at its start (then: at the last look)
    bool fired = false;
    off_t offset = 0;   // with a text: how much of the file has been searched
    std::string carry;  // its last bytes, for a text that straddles two looks
};

// Whether the file of `w` has changed since the run started or, for a line with a text, whether
// that text has been added to it: what was appended since the last look is searched, and a file
// that was replaced or got shorter is searched from its start.
bool watched_file_changed(const std::string& path, WATCHED& w) {
    FILE_MARK now = file_mark(path);
    if (w.action.when_text.empty()) {
        // The mark is not moved on here, so the answer would stay true on later looks; the
        // caller's fired flag is what limits the action to once per run.
        return !(now == w.mark);
    }
    if (!now.exists) {
        // Remembering that the file is gone makes the test below start from its beginning when it
        // appears again.
        w.mark = now;
        return false;
    }
    // The offset and the carried bytes belong to the old contents, so both are dropped together.
    // Keeping the carry could join the end of one file to the start of another and find a text
    // that is in neither.
    if (!w.mark.exists || now.ino != w.mark.ino || now.dev != w.mark.dev || now.size < w.offset) {
        w.offset = 0;
        w.carry.clear();
    }
    w.mark = now;
    if (now.size <= w.offset) {
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::string& text = w.action.when_text;
    // At most 1 MiB is read per look, which bounds the time a pass of the main loop spends here.
    // Whatever is left is searched in later passes, because the offset moves on just by the bytes
    // that were read.
    std::string chunk(static_cast<size_t>(std::min<off_t>(now.size - w.offset, 1 << 20)), '\0');
    ssize_t n = pread(fd, &chunk[0], chunk.size(), w.offset);
    close(fd);
    if (n <= 0) {
        return false;
    }
    chunk.resize(static_cast<size_t>(n));
    w.offset += n;
    std::string seen = w.carry + chunk;
    if (seen.find(text) != std::string::npos) {
        return true;
    }
    // Keeps one byte less than the text's length, enough for a split match but too short to hold a
    // whole one. For "ready", data ending in "rea" leaves it in the carry, and "dy" at the next
    // look completes the match.
    w.carry = seen.substr(seen.size() - std::min(seen.size(), text.size() - 1));
    return false;
}

// A message waits here until its channel is free. wait_logged keeps the repeated tries of the main
// loop from logging the same wait again.
struct QUEUED {
    std::string text;
    std::string label;  // for the timeline
    bool wait_logged = false;
};

class CLIENT {
  public:
    explicit CLIENT(OPTIONS o) : o_(std::move(o)) {}
    int run();

  private:
    OPTIONS o_;
    FILE* log_ = nullptr;
    // Wall-clock start of the session. The run start and the deadlines are kept as seconds since
    // then, as now() returns them, so they can be compared directly.
    double t0_ = 0;
    int run_ = 0;
    std::string slot_;
    // The current init document in memory. Script changes are made here and the whole file is
    // written again from it, so edits build on each other across runs.
    std::string init_doc_;
    SIM_AREA area_;
    bool have_area_ = false;
    // Greater than 0 while a started application has not been dealt with, and -1 otherwise. kill
    // treats -1 as "every process it may signal", so the value has to be checked before use.
    pid_t app_ = -1;
    double run_start_ = 0;
    bool heartbeat_on_ = true;
    bool network_suspended_ = false;
    // A held channel is not read, so a message in it stays and the application finds the channel
    // full.
    bool held_[SIM_CHANNEL_COUNT] = {};
    std::deque<QUEUED> queue_[SIM_CHANNEL_COUNT];
    // Zero means that no quit or abort has been delivered in this run; otherwise it is the time at
    // which the application is killed.
    double quit_deadline_ = 0;
    int trickle_count_ = 0;

    double now() const { return wall_seconds() - t0_; }
    std::string slot_file(const char* name) const { return slot_ + "/" + name; }
    void event(const std::string& ev, const SETTINGS& fields, const std::string& line,
               bool show = true);
    void note(const std::string& text) { event("", {}, "· " + text); }

    bool setup();
    bool write_init_data(const std::string& reason);
    std::string default_document();
    bool start_app();
    void fire(const SIM_ACTION& a);
    void enqueue(int channel, const std::string& text, const std::string& label);
    void flush_queues();
    void send_heartbeat();
    void take_messages();
    void handle_taken(int channel, const std::string& text);
    void read_trickle_up(bool unannounced);
    void kill_app(const char* why, double after);
    int wait_app(bool block);
    void report_exit(int status, double seconds);
    void report_left(bool& finish, bool& temp, double& temp_delay);
    [[noreturn]] void kill_client();
    void finish(const std::string& outcome, int status, bool by_signal);
};

// Log and timeline are independent: an empty ev keeps an event out of the log, while an empty
// line, show = false or --quiet keeps it off the screen. Field values are escaped here, so callers
// pass them raw. Both outputs are flushed per event, so they can be followed live and are complete
// up to a sudden end.
void CLIENT::event(const std::string& ev, const SETTINGS& fields, const std::string& line,
                   bool show) {
    double t = now();
    if (log_ && !ev.empty()) {
        fprintf(log_, "t=%.3f\trun=%d\tev=%s", t, run_, ev.c_str());
        for (const auto& f : fields) {
            fprintf(log_, "\t%s=%s", f.first.c_str(), sim_log_escape(f.second).c_str());
        }
        fputc('\n', log_);
        fflush(log_);
    }
    if (!o_.quiet && show && !line.empty()) {
        printf("%7.1fs  %s\n", t, line.c_str());
        fflush(stdout);
    }
}

std::string CLIENT::default_document() {
    // The slot's parent serves as the client's directory: "/sim/slots/0" gives "/sim/slots". For a
    // slot directly below the root the cut leaves nothing, which the next lines turn into "/".
    std::string slot_parent = slot_.substr(0, slot_.find_last_of('/'));
    if (slot_parent.empty()) {
        slot_parent = "/";
    }
    char deadline[64];
    // The deadline lies seven days ahead, 7 * 86400 = 604800 seconds from now, so it is not
    // already past when the application reads it.
    snprintf(deadline, sizeof(deadline), "%.0f", wall_seconds() + 7 * 86400.0);
    // The values are joined into the document without further escaping, so paths are escaped here.
    // Options replace single elements later, and setup puts the real key in place of the -1 of
    // shm_key.
    SETTINGS top = {
        {"major_version", "8"},
        {"minor_version", "0"},
        {"release", "0"},
        {"app_version", "1"},
        {"app_name", "corvane"},
        {"userid", "1"},
        {"teamid", "1"},
        {"hostid", "1"},
        {"user_name", "sim_user"},
        {"team_name", ""},
        {"project_dir", sim_xml_escape(slot_ + "/project")},
        {"kesta_dir", sim_xml_escape(slot_parent)},
        {"wu_name", "sim_wu"},
        {"result_name", "sim_wu_0"},
        {"authenticator", "sim_auth"},
        {"slot", "0"},
        {"checkpoint_period", "60"},
        {"ncpus", "1"},
        {"vbox_window", "0"},
        {"using_sandbox", "0"},
        {"vm_extensions_disabled", "0"},
        {"shm_key", "-1"},
        {"wu_cpu_time", "0"},
        {"starting_elapsed_time", "0"},
        {"fraction_done_start", "0"},
        {"fraction_done_end", "1"},
        {"rsc_fpops_est", "36000000000000"},
        {"rsc_fpops_bound", "3600000000000000"},
        {"rsc_memory_bound", "268435456"},
        {"rsc_disk_bound", "10000000000"},
        {"computation_deadline", deadline},
    };
    std::string doc = "<app_init_data>\n";
    for (const auto& s : top) {
        doc += "<" + s.first + ">" + s.second + "</" + s.first + ">\n";
    }
    doc += host_info_element(o_) + "\n";
    doc +=
        "<global_preferences>\n"
        "<cpu_usage_limit>100</cpu_usage_limit>\n"
        "<max_bytes_sec_down>0</max_bytes_sec_down>\n"
        "<max_bytes_sec_up>0</max_bytes_sec_up>\n"
        "<daily_xfer_limit_mb>0</daily_xfer_limit_mb>\n"
        "<disk_interval>60</disk_interval>\n"
        "</global_preferences>\n";
    doc += "</app_init_data>\n";
    return doc;
}

// Writes a temporary file beside the target and renames it over the old one, so an application
// reading at the same moment gets the old document or the new one, not a half-written mix.
bool CLIENT::write_init_data(const std::string& reason) {
    std::string path = slot_file("init_data.xml");
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << init_doc_;
        // Buffered data may fail as late as here, for example on a full disk. Testing before the
        // rename keeps an incomplete file from replacing a good one.
        if (!out.flush()) {
            fprintf(stderr, "kesta_client_sim: can't write %s\n", tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "kesta_client_sim: can't rename %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    event("init_data", {{"reason", reason}, {"path", path}},
          "· init_data.xml written (" + reason + ")", reason == "start");
    return true;
}

bool CLIENT::setup() {
    std::string slot = make_absolute(o_.slot);
    if (!mkdir_p(slot)) {
        fprintf(stderr, "kesta_client_sim: can't create slot directory %s: %s\n", slot.c_str(),
                strerror(errno));
        return false;
    }
    char real[PATH_MAX];
    // The resolved path is used from here on for file names, init data and messages. realpath
    // needs an existing directory, so the slot has to be created first.
    slot_ = realpath(slot.c_str(), real) ? real : slot;
    if (!o_.log_path.empty()) {
        // Opened before the first event so that the log holds the session from its start. An
        // existing log is overwritten.
        log_ = fopen(o_.log_path.c_str(), "we");
        if (!log_) {
            fprintf(stderr, "kesta_client_sim: can't write log %s: %s\n", o_.log_path.c_str(),
                    strerror(errno));
            return false;
        }
    }
    if (!o_.no_shmem) {
        std::string e =
            o_.shmem == "sysv" ? area_.create_sysv(o_.shm_key) : area_.create_mmap(slot_);
        if (!e.empty()) {
            fprintf(stderr, "kesta_client_sim: %s\n", e.c_str());
            return false;
        }
        have_area_ = true;
    }
    // Without an area the application is still given a key: the one from --shm-key for sysv,
    // otherwise -1.
    int key = have_area_ ? area_.key() : (o_.shmem == "sysv" ? o_.shm_key : -1);
    char wall[32];
    // The absolute start time is logged once; adding the t= value of another line to it gives that
    // event's wall-clock time.
    snprintf(wall, sizeof(wall), "%.6f", t0_);
    event("client",
          {{"pid", std::to_string(getpid())},
           {"wall", wall},
           {"slot", slot_},
           {"shmem", o_.no_shmem ? "none" : o_.shmem},
           {"shm_key", std::to_string(key)}},
          "· client " + std::to_string(getpid()) + ", slot " + slot_ + ", shared area " +
              (o_.no_shmem          ? std::string("none")
               : o_.shmem == "sysv" ? "System V key " + std::to_string(key)
                                    : std::string(SIM_MMAP_FILE)));
    if (o_.no_init_data) {
        return true;
    }
    // A template is used as the base instead of the built-in document. In that case the project
    // directory is not created, since the template may name its own.
    if (!o_.init_template.empty()) {
        bool present;
        init_doc_ = read_file(o_.init_template, present);
        if (!present) {
            fprintf(stderr, "kesta_client_sim: can't read template %s\n", o_.init_template.c_str());
            return false;
        }
    } else {
        init_doc_ = default_document();
        std::string project = o_.project_dir.empty() ? slot_ + "/project" : o_.project_dir;
        if (!mkdir_p(project)) {
            fprintf(stderr, "kesta_client_sim: can't create project directory %s\n",
                    project.c_str());
            return false;
        }
    }
    SETTINGS top = o_.init_set;
    // Set after the options were copied, so a shm_key given with --init is overridden by the real
    // one.
    set_setting(top, "shm_key", std::to_string(key));
    if (o_.client_pid == "yes") {
        set_setting(top, "client_pid", std::to_string(getpid()));
    } else if (o_.client_pid != "no") {
        set_setting(top, "client_pid", o_.client_pid);
    } else if (!o_.init_template.empty()) {
        set_setting(top, "client_pid", "0");
    }
    for (const auto& s : top) {
        std::string e = sim_set_init_element(init_doc_, s.first, s.second);
        if (!e.empty()) {
            fprintf(stderr, "kesta_client_sim: %s\n", e.c_str());
            return false;
        }
    }
    // Top-level elements and preferences are edited through different helpers, because preferences
    // sit inside their own block of the document.
    for (const auto& s : o_.pref_set) {
        std::string e = sim_set_pref_element(init_doc_, s.first, s.second);
        if (!e.empty()) {
            fprintf(stderr, "kesta_client_sim: %s\n", e.c_str());
            return false;
        }
    }
    return write_init_data("start");
}

// Forks and executes the program, then waits on a pipe until the exec has succeeded or failed.
// True therefore means that the program itself is running, and a wrong program name is reported as
// a start failure instead of as an exit with status 127.
bool CLIENT::start_app() {
    std::vector<std::string> args = o_.argv;
    if (args[0].find('/') != std::string::npos) {
        // The child enters the slot before the exec, which would change the meaning of a relative
        // path. A name without a slash is left alone, so that it is looked up in PATH.
        args[0] = make_absolute(args[0]);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        env.push_back(*e);
    }
    for (const std::string& add : o_.env) {
        // The '=' is part of the compared name, so replacing "PATH=" does not touch a variable
        // called PATHEXT.
        std::string name = add.substr(0, add.find('=') + 1);
        bool replaced = false;
        for (std::string& e : env) {
            if (e.compare(0, name.size(), name) == 0) {
                e = add;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(add);
        }
    }
    // These arrays point into the strings of args and env, so neither may be changed between here
    // and the exec. They are built before the fork, which leaves the child less to do.
    std::vector<char*> argp, envp;
    for (std::string& a : args) {
        argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    for (std::string& e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    int out_fd = -1;
    if (!o_.app_output.empty()) {
        out_fd = open(o_.app_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out_fd < 0) {
            event("start_failed", {{"error", "can't open " + o_.app_output}},
                  "· can't open " + o_.app_output);
            return false;
        }
    }
    int report[2];
    // Both ends close on exec. A successful exec thus closes the child's write end and the parent
    // reads end-of-file, while a failed one sends two integers.
    if (pipe2(report, O_CLOEXEC) != 0) {
        event("start_failed", {{"error", "pipe failed"}}, "· pipe failed");
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets kill_app reach the application's children too, and keeps
        // a Ctrl-C at the terminal from going to the application directly.
        setpgid(0, 0);
        // An ignored signal stays ignored across exec, so without this the application would
        // inherit the client's ignored SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        // What failed, and errno: the step names the file it could not use.
        int failure[2] = {START_STEP_EXEC, 0};
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0) {
            failure[0] = START_STEP_DEV_NULL;
        } else if (dup2(out_fd >= 0 ? out_fd : 2, 1) < 0 || dup2(out_fd >= 0 ? out_fd : 2, 2) < 0) {
            failure[0] = START_STEP_OUTPUT;
        } else if (chdir(slot_.c_str()) != 0) {
            failure[0] = START_STEP_SLOT;
        } else {
            // Keeps the client's other descriptors out of the application. The pipe must stay
            // open, as it still has to carry an exec failure, and closes by itself when the exec
            // works.
            for (int fd = 3; fd < 1024; fd++) {
                if (fd != report[1]) {
                    close(fd);
                }
            }
            environ = envp.data();  // execvp searches the application's own PATH
            execvp(argp[0], argp.data());
        }
        // Reached just when a step failed, as a successful execvp does not return. errno is saved
        // before the write can change it.
        failure[1] = errno;
        ssize_t w = write(report[1], failure, sizeof(failure));
        (void)w;
        // _exit skips the exit handlers and stdio buffers that the child copied from the client.
        _exit(127);
    }
    // The parent's copy has to go before the read below: while it is open, the pipe would not
    // report end-of-file and the read would wait forever after a good start.
    close(report[1]);
    if (out_fd >= 0) {
        close(out_fd);
    }
    if (pid < 0) {
        close(report[0]);
        event("start_failed", {{"error", strerror(errno)}}, "· fork failed");
        return false;
    }
    setpgid(pid, pid);  // also here, so that the group exists before any kill
    int failure[2] = {0, 0};
    ssize_t n;
    // The handlers for interrupt signals are installed without SA_RESTART, so such a signal can
    // break off the read. It is repeated, and the main loop acts on the flag later.
    do {
        n = read(report[0], failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        int st;
        // The child has already given up, so this wait is short; it removes the dead process.
        waitpid(pid, &st, 0);
        std::string what = failure[0] == START_STEP_DEV_NULL ? "can't open /dev/null as its input"
                           : failure[0] == START_STEP_OUTPUT
                               ? "can't send its output to " +
                                     (o_.app_output.empty() ? "the client's stderr" : o_.app_output)
                           : failure[0] == START_STEP_SLOT ? "can't enter the slot " + slot_
                                                           : "can't run " + args[0];
        std::string text = what + ": " + strerror(failure[1]);
        event("start_failed", {{"error", text}}, "· " + text);
        return false;
    }
    app_ = pid;
    std::string joined;
    for (const std::string& a : args) {
        joined += (joined.empty() ? "" : " ") + a;
    }
    event("start", {{"pid", std::to_string(pid)}, {"argv", joined}},
          "· run " + std::to_string(run_) + ": started " + joined + " (pid " + std::to_string(pid) +
              ")");
    return true;
}

// Appends and tries to send at once, so a message goes out without delay when its channel is free,
// and otherwise waits behind the earlier ones.
void CLIENT::enqueue(int channel, const std::string& text, const std::string& label) {
    queue_[channel].push_back({text, label, false});
    flush_queues();
}

// Sends each channel's messages in the order they were queued. A full channel ends just its own
// turn, so a control message the application has not taken does not hold up the others.
void CLIENT::flush_queues() {
    for (int c = 0; c < SIM_CHANNEL_COUNT; c++) {
        while (!queue_[c].empty()) {
            QUEUED& q = queue_[c].front();
            // Without an area nothing could ever be delivered, so messages are logged as skipped
            // and dropped instead of piling up.
            if (!have_area_) {
                event("skip", {{"chan", sim_channel_name(c)}, {"text", q.text}},
                      "· no shared area: " + q.label + " not sent");
                queue_[c].pop_front();
                continue;
            }
            if (!sim_post(sim_channel(*area_.area(), c), q.text)) {
                if (!q.wait_logged) {
                    q.wait_logged = true;
                    event("wait", {{"chan", sim_channel_name(c)}, {"text", q.text}},
                          "· " + std::string(sim_channel_name(c)) + " channel full: " + q.label +
                              " waits");
                }
                break;
            }
            event("post", {{"chan", sim_channel_name(c)}, {"text", q.text}}, "→ " + q.label);
            bool quits = q.text.find("<quit/>") != std::string::npos ||
                         q.text.find("<abort/>") != std::string::npos;
            // The time limit starts when the message enters the area, not when the script asked
            // for it, so waiting in the queue does not use it up. A second quit does not extend
            // it, because the deadline is set just while it is 0.
            if (c == 0 && quits && o_.quit_timeout > 0 && quit_deadline_ == 0) {
                quit_deadline_ = now() + o_.quit_timeout;
            }
            // Removed last, since q refers to this entry and is used until here.
            queue_[c].pop_front();
        }
    }
}

// Heartbeats bypass the queue: one that finds the channel full is skipped, so an application that
// stops reading does not get a burst of old ones later. The network state travels with them, so a
// change made by the script reaches the application with the next heartbeat that gets through.
void CLIENT::send_heartbeat() {
    if (!heartbeat_on_ || !have_area_) {
        return;
    }
    std::string text = network_suspended_ ? "<heartbeat/><suspend_network/>" : "<heartbeat/>";
    std::string label = network_suspended_ ? "heartbeat (network suspended)" : "heartbeat";
    SIM_CHANNEL& ch = sim_channel(*area_.area(), sim_channel_index("heartbeat"));
    if (sim_post(ch, text)) {
        event("post", {{"chan", "heartbeat"}, {"text", text}}, "→ " + label, o_.verbose);
    } else {
        event("skip", {{"chan", "heartbeat"}, {"text", text}},
              "· heartbeat channel still full: heartbeat skipped", o_.verbose);
    }
}

void CLIENT::fire(const SIM_ACTION& a) {
    switch (a.kind) {
        case SIM_ACTION_KIND::control: {
            std::string text, label;
            for (size_t i = 0; i < a.items.size(); i++) {
                text += a.items[i];
                // Strips the "<" and the "/>": "<suspend/>" has 10 characters, and the 7 from
                // position 1 are "suspend".
                std::string word = a.items[i].substr(1, a.items[i].size() - 3);
                label += (i ? " " : "") + word;
            }
            // The items were joined into one text, so the application receives them together in a
            // single message.
            enqueue(0, text, label);
            break;
        }
        case SIM_ACTION_KIND::prefs:
        case SIM_ACTION_KIND::initdata: {
            bool prefs = a.kind == SIM_ACTION_KIND::prefs;
            std::string changes;
            for (const auto& s : a.settings) {
                // Script values are still plain text, so they are escaped here, unlike those from
                // the command line, which were escaped when parsed. A change that fails is noted,
                // and the remaining ones are still tried.
                std::string e =
                    prefs ? sim_set_pref_element(init_doc_, s.first, sim_xml_escape(s.second))
                          : sim_set_init_element(init_doc_, s.first, sim_xml_escape(s.second));
                if (!e.empty()) {
                    note("can't change init data: " + e);
                }
                changes += (changes.empty() ? "" : " ") + s.first + "=" + shown_value(s);
            }
            if (o_.no_init_data) {
                note("no init data written: " + changes + " not applied");
                break;
            }
            write_init_data(prefs ? "prefs" : "initdata");
            // Queued after the file has been written, so that an application acting on the message
            // reads the new values.
            enqueue(0, "<reread_app_info/>",
                    (prefs ? "prefs " : "initdata ") + changes +
                        " (init_data.xml rewritten), reread_app_info");
            break;
        }
        case SIM_ACTION_KIND::stop_heartbeat:
        case SIM_ACTION_KIND::start_heartbeat:
            heartbeat_on_ = a.kind == SIM_ACTION_KIND::start_heartbeat;
            event("heartbeat", {{"state", heartbeat_on_ ? "on" : "off"}},
                  heartbeat_on_ ? "· heartbeats resumed" : "· heartbeats stopped");
            break;
        case SIM_ACTION_KIND::network:
            network_suspended_ = a.on;
            event("network", {{"state", a.on ? "on" : "off"}},
                  a.on ? "· network suspended" : "· network resumed");
            break;
        case SIM_ACTION_KIND::hold:
        case SIM_ACTION_KIND::release:
            held_[a.channel] = a.kind == SIM_ACTION_KIND::hold;
            event(held_[a.channel] ? "hold" : "release", {{"chan", sim_channel_name(a.channel)}},
                  std::string("· ") + (held_[a.channel] ? "holding " : "taking again from ") +
                      sim_channel_name(a.channel));
            break;
        case SIM_ACTION_KIND::post:
            enqueue(
                a.channel, a.text,
                std::string("post ") + sim_channel_name(a.channel) + " " + sim_log_escape(a.text));
            break;
        case SIM_ACTION_KIND::signal:
            if (app_ > 0) {
                // Goes to the application's process alone, not to its group, unlike the final
                // kill.
                kill(app_, a.signo);
                event("signal", {{"signo", std::to_string(a.signo)}},
                      "→ signal " + std::to_string(a.signo) + " (" + strsignal(a.signo) + ")");
            }
            break;
        case SIM_ACTION_KIND::kill_client:
            kill_client();
    }
}

// An announced file is moved to the trickle directory or deleted once read, so a file found later
// is a new one. One left without a notice is reported and stays in the slot.
void CLIENT::read_trickle_up(bool unannounced) {
    std::string path = slot_file("trickle_up.xml");
    bool present;
    std::string content = read_file(path, present);
    if (!present) {
        event("trickle_up", {{"present", "0"}}, "· trickle_up.xml missing after the notice");
        return;
    }
    std::string variety;
    tag_value(content, "variety", variety);
    SETTINGS f = {{"present", "1"}, {"variety", variety}, {"content", content}};
    std::string where;
    if (unannounced) {
        f.emplace_back("unannounced", "1");
        where = ", left without notice";
    } else if (!o_.trickle_dir.empty()) {
        std::string to =
            o_.trickle_dir + "/trickle_up_" + std::to_string(++trickle_count_) + ".xml";
        // A move to another file system fails, because rename can't cross them; the problem is
        // noted and the file stays in the slot.
        if (!mkdir_p(o_.trickle_dir) || rename(path.c_str(), to.c_str()) != 0) {
            note("can't move trickle_up.xml to " + to + ": " + strerror(errno));
        } else {
            f.emplace_back("moved_to", to);
            where = ", moved to " + to;
        }
    } else if (unlink(path.c_str()) != 0) {
        note("can't delete trickle_up.xml: " + std::string(strerror(errno)));
    }
    event("trickle_up", f,
          "· trickle_up.xml: variety \"" + variety + "\", " + std::to_string(content.size()) +
              " bytes" + where);
}

void CLIENT::handle_taken(int channel, const std::string& text) {
    std::string name = sim_channel_name(channel);
    if (channel == sim_channel_index("status")) {
        SETTINGS f;
        std::string line = "← status:";
        // The three tables run in parallel: entry i gives the element's name, its short label in
        // the timeline and its number format. A new element needs an entry in each, and a new
        // limit in the loop below.
        static const char* const tags[] = {"fraction_done",       "current_cpu_time",
                                           "checkpoint_cpu_time", "other_pid",
                                           "bytes_sent",          "bytes_received"};
        static const char* const shown[] = {"fraction_done", "cpu",  "checkpoint_cpu",
                                            "other_pid",     "sent", "received"};
        static const char* const formats[] = {"%.4f", "%.2f", "%.2f", "%.0f", "%.0f", "%.0f"};
        for (size_t i = 0; i < 6; i++) {
            std::string v;
            // Elements the application left out are left out of the report too, rather than shown
            // as 0.
            if (tag_value(text, tags[i], v)) {
                f.emplace_back(tags[i], v);
                line += std::string(" ") + shown[i] + " " + format_number(v, formats[i]);
            }
        }
        // The raw message is logged before its parsed form, so the log also keeps elements that
        // the tables don't know.
        event("take", {{"chan", name}, {"text", text}}, "", false);
        event("status", f, line);
    } else if (channel == sim_channel_index("trickle_up")) {
        event("take", {{"chan", name}, {"text", text}}, "← trickle_up: " + sim_log_escape(text));
        if (text.find("<have_new_trickle_up/>") != std::string::npos) {
            read_trickle_up(false);
        }
    } else if (channel == sim_channel_index("announce")) {
        event("take", {{"chan", name}, {"text", text}}, "", false);
        std::string v;
        if (tag_value(text, "web_graphics_url", v)) {
            event("announce", {{"kind", "web_graphics_url"}, {"value", v}},
                  "← web graphics URL: " + v);
        } else if (tag_value(text, "remote_desktop_addr", v)) {
            event("announce", {{"kind", "remote_desktop_addr"}, {"value", v}},
                  "← remote desktop address: " + v);
        } else {
            note("unknown announcement: " + sim_log_escape(text));
        }
    } else {
        event("take", {{"chan", name}, {"text", text}}, "← " + name + ": " + sim_log_escape(text));
    }
}

// Takes at most one message from each of the three channels per call. Whatever the application
// posts next is picked up in a later pass, at the latest after the poll period if the application
// still runs.
void CLIENT::take_messages() {
    if (!have_area_) {
        return;
    }
    static const char* const from_app[] = {"status", "trickle_up", "announce"};
    for (const char* n : from_app) {
        int c = sim_channel_index(n);
        std::string text;
        if (!held_[c] && sim_take(sim_channel(*area_.area(), c), text)) {
            handle_taken(c, text);
        }
    }
}

// Reaps the application; its wait status, or -1 while it runs (only when not blocking).
int CLIENT::wait_app(bool block) {
    int st = 0;
    pid_t r;
    do {
        r = waitpid(app_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == app_) {
        return st;
    }
    // Zero from waitpid means that the child is still running. Another error, such as no such
    // child, counts as an exit with status 0, so that the main loop ends instead of waiting for it
    // forever.
    return r == 0 ? -1 : 0;
}

// Kills the whole group first, so helpers the application started in it go too, and then the
// application by its own pid in case it has left the group. It does not wait, so the caller must
// reap the process afterwards.
void CLIENT::kill_app(const char* why, double after) {
    char a[32];
    snprintf(a, sizeof(a), "%.1f", after);
    kill(-app_, SIGKILL);
    kill(app_, SIGKILL);
    event(why, {{"after", a}}, std::string("· ") + why + " after " + a + " s: application killed");
}

// A wait status packs both kinds of ending, and the exit code has a meaning only if no signal
// ended the process, hence the test first.
void CLIENT::report_exit(int st, double seconds) {
    char s[32];
    snprintf(s, sizeof(s), "%.3f", seconds);
    if (WIFSIGNALED(st)) {
        int sig = WTERMSIG(st);
        event("exit", {{"signal", std::to_string(sig)}, {"seconds", s}},
              "· run " + std::to_string(run_) + ": ended by signal " + std::to_string(sig) + " (" +
                  strsignal(sig) + ")");
    } else {
        event("exit", {{"status", std::to_string(WEXITSTATUS(st))}, {"seconds", s}},
              "· run " + std::to_string(run_) + ": exited with status " +
                  std::to_string(WEXITSTATUS(st)));
    }
}

// Reads what the application left behind and returns the parts that decide what comes next. It
// must run before the next start, which deletes the two marker files.
void CLIENT::report_left(bool& finish, bool& temp, double& temp_delay) {
    std::string content = read_file(slot_file("kesta_finish_called"), finish);
    event("finish_called", {{"present", finish ? "1" : "0"}, {"content", content}},
          finish ? "· kesta_finish_called: present, " +
                       (content.empty() ? std::string("empty")
                                        : std::to_string(content.size()) + " bytes")
                 : "· kesta_finish_called: absent");
    content = read_file(slot_file("kesta_temporary_exit"), temp);
    if (temp) {
        std::vector<std::string> lines;
        std::istringstream in(content);
        std::string line;
        // The first line is the delay, the second the reason and the third the word "notice".
        // "600\nWaiting to acquire lock\n" gives 600, that reason and no notice.
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        std::string delay = !lines.empty() ? trim(lines[0]) : "";
        std::string reason = lines.size() > 1 ? lines[1] : "";
        bool notice = lines.size() > 2 && trim(lines[2]) == "notice";
        if (!parse_number(delay, temp_delay)) {
            // Reset on purpose, as a failed parse may already have stored something: "5x" would
            // otherwise leave 5.
            temp_delay = 0;
        }
        event("temporary_exit",
              {{"present", "1"},
               {"delay", delay},
               {"reason", reason},
               {"notice", notice ? "1" : "0"},
               {"content", content}},
              "· kesta_temporary_exit: delay " + delay +
                  (lines.size() > 1 ? ", reason \"" + reason + "\"" : std::string()) +
                  (notice ? ", notice" : ""));
    } else {
        event("temporary_exit", {{"present", "0"}}, "", false);
    }
    bool lock = file_exists(slot_file("kesta_lockfile"));
    event("lockfile", {{"present", lock ? "1" : "0"}},
          lock ? "· kesta_lockfile left in the slot" : "", lock);
    if (file_exists(slot_file("trickle_up.xml"))) {
        // A file whose notice was taken is normally gone by now, so one found here counts as left
        // without notice.
        read_trickle_up(true);
    }
}

// Simulates a crash: SIGKILL can't be caught, so no end is logged and the application is left
// running to notice the loss by itself. What must not be lost is done first: a System V segment
// outlasts its creator, and buffered output would vanish.
void CLIENT::kill_client() {
    event("kill_client", {}, "· kill-client: the client vanishes now");
    if (have_area_) {
        area_.remove_sysv();
    }
    fflush(nullptr);
    kill(getpid(), SIGKILL);
    _exit(EXIT_KILLED);  // not reached
}

void CLIENT::finish(const std::string& outcome, int status, bool by_signal) {
    std::string runs = std::to_string(run_);
    SETTINGS f = {{"runs", runs}, {"outcome", outcome}};
    // A negative status means that there is no exit to report, as after a failed start or an end
    // while waiting to restart.
    if (status >= 0) {
        f.emplace_back(by_signal ? "signal" : "status", std::to_string(status));
    }
    event("end", f, "· end: " + outcome + " after " + runs + (run_ == 1 ? " run" : " runs"));
    if (have_area_) {
        area_.remove_sysv();
    }
}

int CLIENT::run() {
    t0_ = wall_seconds();
    if (!setup()) {
        return EXIT_SETUP;
    }
    heartbeat_on_ = !o_.no_heartbeat;
    network_suspended_ = o_.network_suspended;
    // Counted from the start of the session, so it covers set-up, all runs and the waits between
    // them, not each run anew.
    double deadline = o_.timeout > 0 ? o_.timeout : 0;
    for (run_ = 1;; run_++) {
        // Markers of an earlier run would otherwise be taken for this one's and could report a
        // finish that did not happen.
        unlink(slot_file("kesta_finish_called").c_str());
        unlink(slot_file("kesta_temporary_exit").c_str());
        if (have_area_) {
            // Empties the channels, so that the new process does not receive an old quit and stop
            // at once.
            area_.zero();
        }
        for (auto& q : queue_) {
            q.clear();
        }
        quit_deadline_ = 0;
        std::vector<SIM_ACTION> todo;
        std::vector<WATCHED> watched;
        for (const SIM_ACTION& a : o_.script) {
            // A run number of 0 in the script stands for every run; other actions are skipped
            // unless their number is the current one.
            if (a.run != 0 && a.run != run_) {
                continue;
            }
            if (a.when_file.empty()) {
                todo.push_back(a);
            } else {
                WATCHED w;
                w.action = a;
                // Recorded before the application starts, so that even its very first write counts
                // as a change.
                w.mark = file_mark(slot_ + "/" + a.when_file);
                // With a text, the search begins at the present end of the file: what an earlier
                // run wrote there does not fire the action again.
                w.offset = w.mark.exists ? w.mark.size : 0;
                watched.push_back(w);
            }
        }
        // A stable sort keeps actions with the same time in the order of the script, so "suspend"
        // before "resume" at 2 s stays that way.
        std::stable_sort(todo.begin(), todo.end(),
                         [](const SIM_ACTION& x, const SIM_ACTION& y) { return x.at < y.at; });
        if (!start_app()) {
            finish("start_failed", -1, false);
            return EXIT_SETUP;
        }
        run_start_ = now();
        double next_heartbeat = run_start_ + o_.heartbeat_period;
        size_t next_action = 0;
        int st = -1;
        const char* killed = nullptr;
        for (;;) {
            st = wait_app(false);
            // Checked at the start of the pass, so no script action or message is aimed at a
            // process already known to have ended.
            if (st >= 0) {
                break;
            }
            double t = now();
            while (next_action < todo.size() && run_start_ + todo[next_action].at <= t) {
                fire(todo[next_action++]);
            }
            for (WATCHED& w : watched) {
                if (w.fired || !watched_file_changed(slot_ + "/" + w.action.when_file, w)) {
                    continue;
                }
                w.fired = true;
                const std::string& text = w.action.when_text;
                event("when",
                      {{"file", w.action.when_file}, {"text", text}, {"action", w.action.source}},
                      "· " + w.action.when_file +
                          (text.empty() ? " changed" : " got \"" + text + "\"") + ": " +
                          w.action.source);
                fire(w.action);
            }
            if (t >= next_heartbeat) {
                send_heartbeat();
                // Missed beats are passed over, not made up: with a period of 1, a beat due at 3
                // and a time of 5.3, one heartbeat is sent and the next is due at 6, which also
                // keeps the rhythm tied to the start of the run.
                while (next_heartbeat <= t) {
                    next_heartbeat += o_.heartbeat_period;
                }
            }
            flush_queues();
            take_messages();
            // If several limits are reached in the same pass, the overall timeout wins over the
            // quit timeout, and that over an interrupt; the name chosen here becomes the session's
            // outcome.
            if (deadline > 0 && t >= deadline) {
                killed = "timeout";
            } else if (quit_deadline_ > 0 && t >= quit_deadline_) {
                killed = "quit_timeout";
            } else if (interrupted) {
                killed = "interrupted";
            }
            if (killed) {
                kill_app(killed, t - run_start_);
                st = wait_app(true);
                break;
            }
            // Sleeps until the earliest thing due, but no longer than the poll period. With a poll
            // of 0.1 and an action due in 0.03 s, it wakes after 0.03. An exit or a new message is
            // thus noticed after about one poll period at most.
            double wake = std::min(t + o_.poll, next_heartbeat);
            if (next_action < todo.size()) {
                wake = std::min(wake, run_start_ + todo[next_action].at);
            }
            if (deadline > 0) {
                wake = std::min(wake, deadline);
            }
            if (quit_deadline_ > 0) {
                wake = std::min(wake, quit_deadline_);
            }
            kesta_sleep(std::max(wake - now(), 0.0));
        }
        // The application may have posted just before it ended. Taking once more also lets a last
        // trickle notice be handled as announced before report_left looks for stray files.
        take_messages();
        report_exit(st, now() - run_start_);
        bool finished = false, temp = false;
        double temp_delay = 0;
        report_left(finished, temp, temp_delay);
        app_ = -1;
        bool by_signal = WIFSIGNALED(st);
        int code = by_signal ? WTERMSIG(st) : WEXITSTATUS(st);
        if (killed) {
            finish(killed, code, by_signal);
            // A kill after an unanswered quit still counts as a completed session, while the
            // overall timeout and an interrupt give the other exit status.
            return std::string(killed) == "quit_timeout" ? EXIT_DONE : EXIT_KILLED;
        }
        // max_runs counts starts, not restarts: with 5, a temporary exit in run 4 leads to run 5,
        // and one in run 5 ends the session.
        if (temp && o_.restart && run_ < o_.max_runs) {
            double delay = o_.restart_delay >= 0 ? o_.restart_delay : temp_delay;
            char d[32], fd[32];
            snprintf(d, sizeof(d), "%g", delay);
            snprintf(fd, sizeof(fd), "%g", temp_delay);
            unlink(slot_file("kesta_temporary_exit").c_str());
            event("restart", {{"delay", d}, {"file_delay", fd}},
                  std::string("· restarting in ") + d + " s");
            double until = now() + delay;
            while (now() < until && !interrupted && !(deadline > 0 && now() >= deadline)) {
                double wake = until;
                if (deadline > 0) {
                    wake = std::min(wake, deadline);
                }
                // Sleeps in slices of at most half a second, so that the loop's test sees an
                // interrupt soon even during a long delay.
                kesta_sleep(std::min(std::max(wake - now(), 0.0), 0.5));
            }
            if (interrupted || (deadline > 0 && now() >= deadline)) {
                const char* why = interrupted ? "interrupted" : "timeout";
                char a[32];
                snprintf(a, sizeof(a), "%.1f", now());
                event(why, {{"after", a}}, std::string("· ") + why + " while waiting to restart");
                finish(why, -1, false);
                return EXIT_KILLED;
            }
            // Goes on to the next run number, and the head of the loop clears markers, area and
            // queues for it.
            continue;
        }
        // A temporary exit takes precedence over a finish file when both are there. "max_runs"
        // tells that a restart was wanted but the limit was reached.
        std::string outcome = temp && o_.restart ? "max_runs"
                              : temp             ? "temporary_exit"
                              : finished         ? "finished"
                              : by_signal        ? "signal"
                                                 : "exited";
        finish(outcome, code, by_signal);
        return EXIT_DONE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o = parse_options(argc, argv);
    // The flags stay 0, so system calls return with EINTR instead of restarting, which lets a
    // waiting client react sooner; the waits that must complete repeat themselves.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a closed pipe then gives an error instead of ending the client, which could
    // otherwise die without stopping the application or removing the shared area.
    signal(SIGPIPE, SIG_IGN);
    CLIENT client(std::move(o));
    return client.run();
}
