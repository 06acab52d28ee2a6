// The wrapper's own small files in the slot directory, and what it gives the guest through the
// floppy mailbox:
//   vbox_checkpoint.txt     "%f %f %d %d\n": elapsed time, CPU time, forwarded host port,
//                           remote-desktop port of the last checkpoint (written atomically);
//   vbox_port_forward.xml   the forwarded port, when there is a forwarding rule;
//   vbox_remote_desktop.xml the remote-desktop port, when there is one;
//   the job's progress file (fraction_done_filename), read only.
// Called from the supervision loop on the main thread. Failures are silent unless said.
#pragma once

#include <string>

struct APP_INIT_DATA;
struct VBOX_MACHINE;
class MACHINE_OPS;
class RUNTIME_OPS;

// The state file's name, in the slot directory.
constexpr const char* STATE_FILE_NAME = "vbox_checkpoint.txt";
// The temporary file it is written to first, then renamed over the state file.
constexpr const char* STATE_FILE_TEMP_NAME = "vbox_checkpoint.txt.tmp";

// Replaces the state file with the two times and the machine's two host ports: written to a
// temporary file, flushed to disk, then renamed over the old file, so a crash leaves either the
// old or the new line. On failure the old file stays and nothing is reported.
void save_wrapper_state(double job_elapsed, double job_cpu_time, const VBOX_MACHINE& vm);

// Sets both times to 0, then reads the state file. Only a line whose four fields all convert is
// used: the times and both ports of `vm` are then replaced. Otherwise (no file, fewer fields)
// the ports keep what they held, so a host port from the job description stays; when that port
// (of a forwarding rule) is already taken on the loopback address, it is logged and cleared, so
// that the bring-up picks a free one.
void load_wrapper_state(double& job_elapsed, double& job_cpu_time, VBOX_MACHINE& vm);

// True when a TCP socket can be bound to 127.0.0.1:port (nothing else holds it).
bool loopback_port_is_free(int port);

// The number of the last line that begins with a number within the last 32 bytes of the file
// named by fraction_done_filename, limited to 0..1 (0 when there is none). A missing or
// unreadable file leaves `progress` unchanged.
void read_progress_file(double& progress, const VBOX_MACHINE& vm);

// When the machine forwards a port (guest and host port both set): writes
// vbox_port_forward.xml and announces "http://localhost:<host port>" to the client.
void publish_port_forward(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm, RUNTIME_OPS& rt);
void publish_port_forward(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// When the machine has a remote-desktop port: writes vbox_remote_desktop.xml and announces
// "localhost:<port>" to the client.
void publish_remote_desktop(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm, RUNTIME_OPS& rt);
void publish_remote_desktop(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// The text for the guest: the whole of "init_data.xml" (empty, with a message, when it cannot
// be read), or with enable_oska_dataformat the six KESTA_ variable lines of `aid`.
std::string floppy_text(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// With enable_floppyio: hands floppy_text to the machine's floppy mailbox (which cuts it to
// 14334 bytes, and does nothing when the mailbox was not made in this run).
void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm, MACHINE_OPS& ops);
void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm);
