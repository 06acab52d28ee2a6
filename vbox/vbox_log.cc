#include "vbox/vbox_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

std::string vbox_log_prefix() {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return "localtime() failed";
    char stamp[256];
    if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "strftime() failed";
    }
    char buffer[256];
    if (snprintf(buffer, sizeof(buffer), "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
        return "sprintf() failed";
    }
    return buffer;
}

void vbox_emit(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    std::vector<char> text(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    fflush(stderr);
    fwrite(text.data(), 1, static_cast<size_t>(n), stderr);
    fflush(stderr);
}
