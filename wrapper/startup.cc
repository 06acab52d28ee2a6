// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/md5.h"
#include "vbox/vbox_machine.h"
#include "wrapper/log.h"

namespace {

// atof: the leading number of the text, 0 when there is none.
double leading_double(const char* text) {
    // strtod leaves end at the start of the text when it finds no number, which tells "abc" from a
    // real "0". Text after the number is ignored: "60s" gives 60.
    char* end = nullptr;
    double value = strtod(text, &end);
    return end == text ? 0 : value;
}

// atoi: the leading integer of the text, 0 when there is none (out-of-range values clamp).
int leading_int(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text)
        return 0;
    // long can be wider than int, so the value is limited before the cast: 3000000000 becomes
    // 2147483647 instead of wrapping to a negative number.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(value);
}

}  // namespace

const char* const USAGE_TEXT =
    "Usage: corvane [--trickle S] [--nthreads N] [--vmimage N] [--register_only]\n"
    "       corvane --help | --version\n"
    "\n"
    "The virtual-machine job wrapper of the KESTA client. The client starts it in a\n"
    "job's slot directory, which holds the job description vbox_job.xml, the disk\n"
    "image and the client's init_data.xml; corvane runs the job inside a VirtualBox\n"
    "machine, driven through VBoxManage, and logs to stderr.txt there. Started by\n"
    "hand in a folder with a job description and no client, it runs the job in\n"
    "standalone mode.\n"
    "\n"
    "  --trickle S        send a trickle-up with the elapsed time every S seconds of\n"
    "                     run time (also --trickle=S)\n"
    "  --nthreads N       give the machine N virtual CPUs\n"
    "  --vmimage N        use the numbered disk image vm_image_N.vdi\n"
    "  --register_only    create or register the machine, do not start it\n"
    "  --help, -h         print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Arguments it does not know are ignored (a newer client may pass them).\n"
    "See corvane(1) for the job description, the files and the exit statuses.\n";

// Fills options in the order of the arguments, starting after the program name. A repeated option
// overwrites its earlier value, and options not mentioned keep what the caller put there.
void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // A value option: "--name VALUE" or "--name=VALUE".
        std::string name = arg, value;
        bool has_value = false;
        // Only the first equals sign splits, so "--trickle=60" becomes the name "--trickle" and
        // the value "60", and further equals signs stay in the value.
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        bool valued = name == "--trickle" || name == "--nthreads" || name == "--vmimage";
        // Takes the following argument as the value and steps over it. As the last argument, a
        // valued option has nothing to take and ends up among the ignored ones.
        if (valued && !has_value && i + 1 < argc) {
            value = argv[++i];
            has_value = true;
        }
        if (valued && has_value) {
            if (name == "--trickle")
                options.trickle_interval = leading_double(value.c_str());
            else if (name == "--nthreads")
                options.requested_cpus = leading_double(value.c_str());
            else
                options.image_number = leading_int(value.c_str());
        } else if (arg == "--register_only") {
            options.register_only = true;
        } else if (arg == "--help" || arg == "-h") {
            options.show_help = true;
        } else if (arg == "--version") {
            options.show_version = true;
        } else {
            // The flags above are compared with the whole argument, so "--help=1" lands here too.
            // The full text is kept for the message built by ignored_arguments_line.
            options.ignored.push_back(arg);
        }
    }
}

std::string ignored_arguments_line(const std::vector<std::string>& ignored) {
    if (ignored.empty())
        return "";
    std::string line = ignored.size() == 1 ? "corvane: ignoring unrecognized argument"
                                           : "corvane: ignoring unrecognized arguments";
    for (const std::string& arg : ignored)
        line += " '" + arg + "'";
    return line + " (see corvane --help)\n";
}

// With a disk image present, its modification time is multiplied into the current time, so two
// starts in the same second can still get different seeds. The product is unsigned and simply
// wraps at 2^32.
void seed_random_generator() {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    struct stat st;
    if (stat("vm_image.vdi", &st) == 0) {
        srand(static_cast<uint32_t>(st.st_mtime) * now);
    } else {
        srand(now);
    }
}

int checkpoint_offset_from(int random_value) {
    // Scales a value from 0 to 2147483647 into 0 to 100000 and takes the remainder, giving 0 to
    // 599 for a non-negative input. The largest input gives 100000 % 600 = 400.
    return static_cast<int>((random_value / 2147483647.0) * 100000.0) % 600;
}

bool vbox_version_refused(const std::string& version) {
    for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"}) {
        // Searches inside the text, so a version with a suffix, such as "4.3.0_extra", is refused
        // as well, while "4.2.16" does not contain "4.2.6" and passes.
        if (version.find(refused) != std::string::npos)
            return true;
    }
    return false;
}

// Converting a double that does not fit an int is undefined in C++, so NaN and both ends are
// handled before the cast. Values in range lose their fraction toward zero: -2.7 gives -2.
int truncate_to_int(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(value);
}

int wanted_cpu_count(double ncpus, double requested_cpus) {
    if (ncpus <= 1 && requested_cpus <= 1)
        return 1;
    // A nonzero request wins over the client's count, even when it is smaller. Fractions round up:
    // a request of 2.5 gives 3, and 4 CPUs with a request of 0 give 4. A negative request ends as
    // 1.
    double wanted = requested_cpus != 0 ? requested_cpus : ncpus;
    int count = truncate_to_int(std::ceil(wanted));
    return count < 1 ? 1 : count;
}

std::string virtual_cpu_count(double ncpus, double requested_cpus) {
    int count = wanted_cpu_count(ncpus, requested_cpus);
    // Here the count is limited to what VirtualBox is given; wanted_cpu_count returns it without
    // that limit.
    return std::to_string(count > VBOX_MAX_CPUS ? VBOX_MAX_CPUS : count);
}

namespace {

std::string digest_of(const std::string& text) {
    return md5_string(reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
}

}  // namespace

// Reads enable_floppyio, so the job description must be parsed first. The names are rebuilt from
// scratch on each call, but floppy_image_file is left as it was when floppy I/O is off.
void set_machine_names(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool standalone,
                       int image_number, const std::string& slot) {
    char text[512];
    std::string folder = slot;
    // An empty slot stands for the current directory. If that cannot be read, the digests below
    // are taken of an empty path.
    if (folder.empty()) {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)))
            folder = cwd;
    }
    vm.machine_name = "kesta_";
    vm.other_machine_names.clear();
    vm.disk_image_file = "vm_image.vdi";
    if (standalone) {
        // Derived from the folder, so a later standalone run in the same folder finds the same
        // name.
        vm.machine_name += "standalone_" + digest_of(folder).substr(0, 16);
        vm.other_machine_names.push_back("kesta_standalone");
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(text, sizeof(text), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_file = text;
        }
        // Returns before the image number is looked at: a standalone run uses vm_image.vdi
        // whatever number was passed.
        return;
    }
    // The main name depends on the result name alone, not on the slot; the alternative name below
    // adds part of the folder's digest.
    vm.machine_name += digest_of(aid.result_name).substr(0, 16);
    vm.other_machine_names.push_back(vm.machine_name + "_" + digest_of(folder).substr(0, 8));
    vm.vm_description = aid.result_name;
    // Zero means no number was chosen. With 3 the file is vm_image_3.vdi.
    if (image_number != 0) {
        snprintf(text, sizeof(text), "%s_%d.%s", "vm_image", image_number, "vdi");
        vm.disk_image_file = text;
    }
    if (vm.enable_floppyio) {
        snprintf(text, sizeof(text), "%s_%d.%s", "vm_floppy", aid.slot, "img");
        vm.floppy_image_file = text;
    }
}

// Looks at the name one path component at a time and refuses a leading slash or a component that
// is exactly "..": "a/../b" is refused, "a..b" is accepted. An empty name is accepted.
bool shared_name_is_safe(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

void prepare_shared_directory(VBOX_MACHINE& vm, const std::vector<std::string>& names) {
    char buf[256];
    // Cleared before the flag is tested, so a machine without a shared directory ends with an
    // empty list and not with old entries.
    vm.copy_to_shared.clear();
    if (!vm.enable_shared_directory)
        return;
    struct stat st;
    // lstat does not follow links, so a symbolic link named "shared" is reported as not a
    // directory even when it points to one.
    if (lstat("shared", &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            fprintf(stderr, "%s 'shared' exists but is not a directory.\n",
                    vm_log_prefix(buf, sizeof(buf)));
        }
    } else {
        // A failure is logged and not returned; the list below is filled all the same.
        int retval = kesta_mkdir("shared");
        if (retval != 0) {
            fprintf(stderr, "%s couldn't created shared directory: %s.\n",
                    vm_log_prefix(buf, sizeof(buf)), kesta_error_text(retval));
        }
    }
    for (const std::string& name : names) {
        if (!shared_name_is_safe(name)) {
            fprintf(stderr,
                    "%s refused to copy '%s' to the shared directory: the name leaves the slot "
                    "directory.\n",
                    vm_log_prefix(buf, sizeof(buf)), name.c_str());
            // One refused name does not stop the others, and accepted names keep their order and
            // duplicates.
            continue;
        }
        vm.copy_to_shared.push_back(name);
    }
}
