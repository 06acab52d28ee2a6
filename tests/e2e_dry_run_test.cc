// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The dry run of corvane-check (--commands) against the real corvane: for a table of jobs and
// hosts, corvane runs under the simulated client on the stand-in VirtualBox of that host, and the
// bring-up part of the stand-in's call log must equal the dry run line by line (a host port that
// is picked at random aside).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/e2e_harness.h"
#include "tools/job_check.h"

namespace {

// A loopback port that another program holds while it lives.
class HeldPort {
  public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port = 0;

  private:
    int fd_ = -1;
};

// A loopback port that nobody holds (at the time of asking).
int free_port() {
    HeldPort p;
    return p.port;
}

// A host: the client's init data and corvane's arguments, the stand-in's installation, and the
// same facts as corvane-check's --host keys.
struct Host {
    const char* name;
    Lines client_options;
    Lines corvane_args;
    std::string scenario;
    std::string spec;  // corvane-check's --host, without slot=
    int image = 0;     // --vmimage: the disk image vm_image_N.vdi
};

// A job: its description, with PORT standing for a free host port and HELD for one that another
// program holds.
struct Job {
    const char* name;
    std::string elements;  // after <vbox_job>
};

const std::string LINUX = "<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>";

const Job JOBS[] = {
    {"plain", LINUX},
    {"shared", LINUX + "<enable_shared_directory/><copy_to_shared>in.dat</copy_to_shared>"},
    {"floppy", LINUX + "<enable_floppyio/>"},
    {"network", LINUX + "<enable_network/>"},
    {"forwarding", LINUX + "<enable_network/><pf_guest_port>80</pf_guest_port>"},
    {"forwarding-kept",
     LINUX + "<enable_network/><pf_guest_port>80</pf_guest_port><pf_host_port>PORT</pf_host_port>"},
    {"forwarding-held",
     LINUX + "<enable_network/><pf_guest_port>80</pf_guest_port><pf_host_port>HELD</pf_host_port>"},
    {"desktop", LINUX + "<enable_remotedesktop/>"},
    {"everything", LINUX + "<enable_shared_directory/><enable_floppyio/><enable_network/>"
                           "<pf_guest_port>22</pf_guest_port><enable_remotedesktop/>"},
    {"sata", LINUX + "<vm_disk_controller_type>sata</vm_disk_controller_type>"
                     "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"},
    {"scsi-lower-case", LINUX + "<vm_disk_controller_type>scsi</vm_disk_controller_type>"
                                "<vm_disk_controller_model>buslogic</vm_disk_controller_model>"},
    {"64-bit", "<os_name>Linux26_64</os_name><memory_size_mb>64</memory_size_mb>"},
    {"os-empty", "<os_name></os_name><memory_size_mb>64</memory_size_mb>"},
    {"memory-hex", "<os_name>Linux26</os_name><memory_size_mb>0x40</memory_size_mb>"},
    {"memory-octal", "<os_name>Linux26</os_name><memory_size_mb>0100</memory_size_mb>"},
    // What VirtualBox refuses: the bring-up stops there.
    {"memory-too-big", "<os_name>Linux26</os_name><memory_size_mb>4194304</memory_size_mb>"},
    {"memory-too-small", "<os_name>Linux26</os_name><memory_size_mb>2</memory_size_mb>"},
    {"memory-with-unit", "<os_name>Linux26</os_name><memory_size_mb>64MB</memory_size_mb>"},
    {"memory-missing", "<os_name>Linux26</os_name>"},
    {"os-unknown", "<os_name>Linux_26</os_name><memory_size_mb>64</memory_size_mb>"},
    {"model-of-another-bus", LINUX + "<vm_disk_controller_type>sata</vm_disk_controller_type>"},
    {"bus-unknown", LINUX + "<vm_disk_controller_type>tape</vm_disk_controller_type>"},
};

const Host HOSTS[] = {
    {"default", {"--host-features", "fpu sse2 vmx"}, {}, "", ""},
    {"old VirtualBox",
     {"--host-features", "fpu sse2 vmx"},
     {},
     "version 4.2.0r80737\n",
     "version=4.2.0r80737"},
    {"refused VirtualBox",
     {"--host-features", "fpu sse2 vmx"},
     {},
     "version 4.3.0r93012\n",
     "version=4.3.0r93012"},
    {"VirtualBox 7.2",
     {"--host-features", "fpu sse2 vmx"},
     {},
     "version 7.2.4r170995\n",
     "version=7.2.4r170995"},
    {"no vmx or svm", {"--host-features", "fpu sse2"}, {}, "", "features=fpu+sse2"},
    {"svm", {"--host-features", "fpu sse2 svm"}, {}, "", "features=fpu+sse2+svm"},
    {"hypervisor",
     {"--host-features", "fpu sse2 vmx hypervisor"},
     {},
     "",
     "features=fpu+sse2+vmx+hypervisor"},
    {"window", {"--host-features", "fpu sse2 vmx", "--vbox-window"}, {}, "", "window=yes"},
    {"sandbox", {"--host-features", "fpu sse2 vmx", "--using-sandbox"}, {}, "", "sandbox=yes"},
    {"sandbox with window",
     {"--host-features", "fpu sse2 vmx", "--using-sandbox", "--vbox-window"},
     {},
     "",
     "sandbox=yes,window=yes"},
    {"4 CPUs", {"--host-features", "fpu sse2 vmx", "--ncpus", "4"}, {}, "", "cpus=4"},
    {"nthreads",
     {"--host-features", "fpu sse2 vmx", "--ncpus", "4"},
     {"--nthreads", "2"},
     "",
     "cpus=4,nthreads=2"},
    {"more CPUs than VirtualBox gives",
     {"--host-features", "fpu sse2 vmx", "--ncpus", "100"},
     {},
     "",
     "cpus=100"},
    {"old client",
     {"--host-features", "fpu sse2 vmx", "--client-version", "7.0.0"},
     {},
     "",
     "client=7.0.0"},
    {"extensions failed before",
     {"--host-features", "fpu sse2 vmx", "--client-version", "7.2.16", "--init",
      "vm_extensions_disabled=1"},
     {},
     "",
     "client=7.2.16,extensions_disabled=yes"},
    {"extension pack", {"--host-features", "fpu sse2 vmx"}, {}, "extpack default\n", "extpack=yes"},
    {"slot 3",
     {"--host-features", "fpu sse2 vmx", "--slot-number", "3", "--result-name", "wu_3"},
     {},
     "",
     "slotnum=3,result=wu_3"},
    {"vmimage", {"--host-features", "fpu sse2 vmx"}, {"--vmimage", "2"}, "", "vmimage=2", 2},
};

const Job& job_named(const std::string& name) {
    for (const Job& j : JOBS) {
        if (name == j.name)
            return j;
    }
    ADD_FAILURE() << "no job " << name;
    return JOBS[0];
}

const Host& host_named(const std::string& name) {
    for (const Host& h : HOSTS) {
        if (name == h.name)
            return h;
    }
    ADD_FAILURE() << "no host " << name;
    return HOSTS[0];
}

// Every job on the default host, the plain job on every host, and the pairs where job and host
// meet.
std::vector<std::pair<const Job*, const Host*>> pairs() {
    std::vector<std::pair<const Job*, const Host*>> out;
    for (const Job& j : JOBS)
        out.emplace_back(&j, &HOSTS[0]);
    for (const Host& h : HOSTS) {
        if (&h != &HOSTS[0])
            out.emplace_back(&JOBS[0], &h);
    }
    const std::pair<const char*, const char*> met[] = {
        {"64-bit", "no vmx or svm"},
        {"64-bit", "hypervisor"},
        {"64-bit", "old client"},
        {"64-bit", "svm"},
        {"desktop", "extension pack"},
        {"everything", "extension pack"},
        {"everything", "window"},
        {"everything", "VirtualBox 7.2"},
        {"floppy", "slot 3"},
        {"floppy", "vmimage"},
        {"shared", "sandbox"},
        {"forwarding-held", "old VirtualBox"},
        {"memory-too-big", "4 CPUs"},
        {"sata", "more CPUs than VirtualBox gives"},
        {"os-unknown", "refused VirtualBox"},
    };
    for (const auto& [job, host] : met)
        out.emplace_back(&job_named(job), &host_named(host));
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A call as the harness shows the call log's ("-q" left out, arguments joined by blanks), with a
// host port picked at random shown as <port>: any but the job's own (`kept`, free, or `held`).
std::string normalized(const std::string& call, const std::string& kept, const std::string& held) {
    std::string out = call;
    const std::string rule = " --natpf1 corvane,tcp,127.0.0.1,";
    size_t at = out.find(rule);
    if (at != std::string::npos) {
        size_t start = at + rule.size(), end = out.find(',', start);
        std::string port = end == std::string::npos ? "" : out.substr(start, end - start);
        if (end != std::string::npos && port != kept && port != held)
            out.replace(start, end - start, "<port>");
    }
    const std::string vrde = " --vrdeport ";
    at = out.find(vrde);
    if (at != std::string::npos) {
        size_t start = at + vrde.size(), end = out.find(' ', start);
        out.replace(start, end == std::string::npos ? std::string::npos : end - start, "<port>");
    }
    return out;
}

// The bring-up part of a call log: up to the machine's start; when it never starts, the calls
// before the clean-up, which begins with a poll of the machine after its creation (the bring-up
// itself polls the machine it created only just before it starts it).
Lines bring_up_part(const Lines& calls) {
    Lines out;
    bool created = false;
    for (size_t i = 0; i < calls.size(); i++) {
        const std::string& c = calls[i];
        bool starts_next = i + 1 < calls.size() && calls[i + 1].rfind("startvm ", 0) == 0;
        if (created && c.rfind("showvminfo ", 0) == 0 && !starts_next)
            break;
        out.push_back(c);
        if (c.rfind("startvm ", 0) == 0)
            break;
        created = created || c.rfind("createvm ", 0) == 0;
    }
    return out;
}

struct PairRun {
    const Job* job;
    const Host* host;
    std::string kept_port;  // the job's host port when it is free
    std::unique_ptr<HeldPort> held;
    std::string held_port;  // its number
    std::string document;
    Lines dry;  // the dry run's commands, normalized
    int dry_result = 0;
    std::string dry_log;
    Lines real;  // the bring-up part of the stand-in's call log, normalized
    std::string report;
};

TEST(DryRun, EqualsTheBringUpOfCorvaneOnTheStandIns) {
    std::vector<std::pair<const Job*, const Host*>> table = pairs();
    std::vector<PairRun> runs(table.size());
    std::vector<std::unique_ptr<E2eJob>> jobs;
    for (size_t i = 0; i < table.size(); i++) {
        PairRun& r = runs[i];
        r.job = table[i].first;
        r.host = table[i].second;
        jobs.push_back(std::make_unique<E2eJob>());
        E2eJob& job = *jobs.back();
        std::string elements = r.job->elements;
        if (elements.find("HELD") != std::string::npos) {
            r.held = std::make_unique<HeldPort>();
            r.held_port = std::to_string(r.held->port);
            elements = replace_all(elements, "HELD", r.held_port);
        }
        if (elements.find("PORT") != std::string::npos) {
            r.kept_port = std::to_string(free_port());
            elements = replace_all(elements, "PORT", r.kept_port);
        }
        r.document = "<vbox_job>" + elements + "<job_duration>60</job_duration></vbox_job>\n";
        job.job_xml = r.document;
        // The stand-in has an extension pack unless told otherwise; corvane-check's host has
        // none unless told so.
        job.scenario = r.host->scenario.find("extpack") == std::string::npos
                           ? "extpack none\n" + r.host->scenario
                           : r.host->scenario;
        job.client_options = r.host->client_options;
        // The bring-up is compared up to the machine's start: the client quits once corvane has
        // started the machine (a quit during the bring-up would give the bring-up up).
        write_text(job.dir + "/session.txt",
                   "when stderr.txt \"Successfully started VM.\" quit\nat 30s quit\n");
        job.client_options.insert(job.client_options.end(),
                                  {"--script", job.dir + "/session.txt", "--env",
                                   "VBOXSIM_CALL_LOG=" + job.vbox_home + "/calls.log"});
        job.corvane_args = r.host->corvane_args;
        if (r.host->image != 0) {
            write_text(job.slot + "/vm_image_" + std::to_string(r.host->image) + ".vdi",
                       std::string(4096, 'D'));
        }
        write_text(job.slot + "/in.dat", "input\n");

        // The dry run, on the host that corvane-check is told of.
        std::string spec = r.host->spec + (r.host->spec.empty() ? "" : ",") + "slot=" + job.slot +
                           (r.held ? ",held_ports=" + std::to_string(r.held->port) : "");
        if (r.host->spec.find("result=") == std::string::npos)
            spec += ",result=sim_wu_0";
        HOST_SPEC host;
        std::string error;
        ASSERT_TRUE(parse_host_spec(spec, host, error)) << error;
        std::string path = job.dir + "/dry_run_job.xml";
        write_text(path, r.document);
        std::vector<std::vector<std::string>> commands;
        r.dry_result = job_commands(path, host, commands, r.dry_log);
        for (const auto& argv : commands) {
            std::string line;
            for (size_t k = 0; k < argv.size(); k++) {
                if (k < 2 && (argv[k] == "VBoxManage" || argv[k] == "-q"))
                    continue;
                line += (line.empty() ? "" : " ") + argv[k];
            }
            r.dry.push_back(normalized(line, r.kept_port, r.held_port));
        }
    }

    // The real runs, a few at a time (a refused bring-up waits out corvane's retries).
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i = next++; i < runs.size(); i = next++) {
            E2eJob& job = *jobs[i];
            job.run();
            for (const std::string& c : bring_up_part(job.calls()))
                runs[i].real.push_back(normalized(c, runs[i].kept_port, runs[i].held_port));
            runs[i].report = job.report();
            job.events.clear();  // the runs' logs are not kept for the triage test
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(4);
    for (int w = 0; w < 4; w++)
        workers.emplace_back(work);
    for (std::thread& t : workers)
        t.join();

    int equal = 0;
    for (const PairRun& r : runs) {
        SCOPED_TRACE(std::string(r.job->name) + " on " + r.host->name);
        bool started = !r.real.empty() && r.real.back().rfind("startvm ", 0) == 0;
        bool same = r.dry == r.real && (r.dry_result == 0) == started;
        equal += same;
        if (same)
            continue;
        std::string diff;
        for (size_t k = 0; k < std::max(r.dry.size(), r.real.size()); k++) {
            std::string d = k < r.dry.size() ? r.dry[k] : "(none)";
            std::string c = k < r.real.size() ? r.real[k] : "(none)";
            if (d == c)
                continue;
            diff += "  line " + std::to_string(k + 1);
            diff += ":\n    dry run: " + d;
            diff += "\n    corvane: " + c + "\n";
        }
        ADD_FAILURE() << "the dry run (result " << r.dry_result << ") differs from corvane's "
                      << (started ? "start" : "stopped bring-up") << ":\n"
                      << diff << "dry run's log:\n"
                      << r.dry_log << r.report;
    }
    // The checker's verdict on each job is corvane's on the default host: errors for exactly the
    // jobs whose bring-up stops there, warnings at most for those that start.
    for (const PairRun& r : runs) {
        if (r.host != &HOSTS[0])
            continue;
        SCOPED_TRACE(r.job->name);
        std::string path = jobs[static_cast<size_t>(&r - runs.data())]->dir + "/checked.xml";
        write_text(path, r.document);
        CHECK_REPORT report = check_job_file(path);
        bool started = !r.real.empty() && r.real.back().rfind("startvm ", 0) == 0;
        EXPECT_EQ(check_exit_status(report, false), started ? 0 : 1) << report_text(report);
    }
    printf("dry run agreement: %d of %zu job x host pairs equal\n", equal, runs.size());
    ::testing::Test::RecordProperty("pairs_equal", equal);
    ::testing::Test::RecordProperty("pairs_tried", static_cast<int>(runs.size()));
    EXPECT_GE(runs.size(), 36u);
}

}  // namespace
