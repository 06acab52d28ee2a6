// The log-line prefix of the wrapper and of the VirtualBox control code: local date and time and
// the process id, as in "2026-12-22 01:40:07 (4242):". Every message is one formatted write to
// stderr whose format begins with "%s " for this prefix. Reentrant; any thread may call it.
#pragma once

// Writes the prefix into `buffer` (of `size` bytes, cut to fit) and returns `buffer`. When the
// time cannot be converted or formatted, the buffer holds "localtime() failed",
// "strftime() failed" or "sprintf() failed" instead.
char* vm_log_prefix(char* buffer, int size);

// The prefix as a temporary, for one message: fprintf(stderr, "%s text\n", LOG_PREFIX().c_str()).
class LOG_PREFIX {
  public:
    LOG_PREFIX() { vm_log_prefix(text_, sizeof(text_)); }
    const char* c_str() const { return text_; }

  private:
    char text_[256];
};
