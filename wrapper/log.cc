/*
 * Writes the local date and time and the process id into the caller's buffer and returns that
 * buffer, with a fixed failure text in place of the prefix when a step fails.
 */
#include "wrapper/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "support/errors.h"

char* vm_log_prefix(char* buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return buffer;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        copy_bounded(buffer, "localtime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    char when[256];
    if (strftime(when, sizeof(when) - 1, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        copy_bounded(buffer, "strftime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    // Only a negative result is a failure; a prefix too long for the buffer is cut.
    if (snprintf(buffer, static_cast<size_t>(size), "%s (%d):", when, static_cast<int>(getpid())) <
        0) {
        copy_bounded(buffer, "sprintf() failed", static_cast<unsigned>(size));
        return buffer;
    }
    buffer[size - 1] = '\0';
    return buffer;
}
