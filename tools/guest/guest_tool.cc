// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/guest/guest_tool.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floppyio/floppyio.h"

// Does the work behind both commands: it takes the posted text out of a mailbox image, looks up a
// variable line in it, and turns a fraction into a progress file. On the reading side read_mailbox
// gives the text that find_variable searches. On the writing side parse_fraction checks the input,
// fraction_line formats it, and write_progress hands that line and the name from
// progress_temp_name to replace_file_durably. No state is kept between calls, and failures come
// back as return values.
MAILBOX_READ read_mailbox(const char* path, std::string& text, std::string& error) {
    text.clear();
    error.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(path) + ": " + strerror(errno);
        return MAILBOX_READ::FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        // The guest keeps what it read of the device; the host writes the image behind its
        // back. Without the right to flush (BLKFLSBUF), dropping the clean cached pages does it.
        (void)ioctl(fd, BLKFLSBUF, 0);
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string image(FLOPPY_IMAGE_SIZE, '\0');
    size_t got = 0;
    int read_errno = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from where it got to and
    // repeats a read that a signal interrupted. Zero bytes mean the end of the file, which leaves
    // got short for the length check.
    while (got < image.size()) {
        ssize_t n = pread(fd, &image[got], image.size() - got, static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Kept aside because close may change errno before the message is built.
            read_errno = errno;
            break;
        }
    }
    close(fd);
    if (read_errno != 0) {
        error = std::string(path) + ": " + strerror(read_errno);
        return MAILBOX_READ::FAILED;
    }
    if (got < image.size()) {
        error = std::string(path) + ": " + std::to_string(got) +
                " bytes, too short for the floppy mailbox (" + std::to_string(FLOPPY_IMAGE_SIZE) +
                " bytes)";
        return MAILBOX_READ::FAILED;
    }
    // The guest reads the area the host writes (the guest view swaps the two areas and bytes).
    const char* area = image.data() + FLOPPY_HOST_TO_GUEST_OFFSET;
    // The bound matters for an area without a zero byte: the length then stops at FLOPPY_AREA_SIZE
    // and does not run on into the bytes behind the area.
    size_t length = strnlen(area, FLOPPY_AREA_SIZE);
    text.assign(area, length);
    if (length == 0 && image[FLOPPY_HOST_TO_GUEST_CONTROL] == 0)
        return MAILBOX_READ::NOT_POSTED;
    return MAILBOX_READ::TEXT;
}

bool find_variable(const std::string& text, const std::string& name, std::string& value) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        size_t eq = text.find('=', at);
        // The search for "=" may run past this line, hence eq < end. In "x\nB=2" the first line
        // ends at 1 but its "=" is found at 3, so the line is skipped; the second starts at 2,
        // matches B and gives "2".
        if (eq < end && text.compare(at, eq - at, name) == 0) {
            value = text.substr(eq + 1, end - eq - 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

bool is_variable_name(const std::string& name) {
    // The length 3 is needed, since a string built from the literal alone would end at the zero
    // byte and leave it out of the set.
    return !name.empty() && name.find_first_of(std::string("=\n\0", 3)) == std::string::npos;
}

bool parse_fraction(const std::string& text, double& fraction) {
    // strtod would also take leading spaces, hexadecimal, "nan" and "inf". This filter keeps those
    // out; forms like "0.5.5" pass it and fail below because strtod stops early.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    // An underflow gives a number from 0 to 1 all the same; an overflow gives no finite one.
    if (end != text.c_str() + text.size() || !std::isfinite(value))
        return false;
    if (!(value >= 0 && value <= 1))
        return false;
    fraction = value == 0 ? 0.0 : value;  // -0 as 0
    return true;
}

std::string fraction_line(double fraction) {
    if (fraction == 0)
        fraction = 0;  // -0 as 0
    char text[40];
    // Tries 15 digits first and stops at the first text that reads back equal: 0.1 is done at 15,
    // 1.0/3 needs 16, 0.30000000000000004 needs 17. Seventeen digits are enough for any finite
    // double.
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(text, sizeof(text), "%.*g", digits, fraction);
        if (strtod(text, nullptr) == fraction)
            break;
    }
    return std::string(text) + "\n";
}

std::string progress_temp_name(const std::string& path) {
    size_t slash = path.rfind('/');
    // Keeps the slash, so "./a/p" splits into "./a/" and "p", and a path without a slash stays in
    // the working directory. Sharing the folder keeps the rename within one directory.
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + ".corvane-guest." + std::to_string(getpid());
}

int write_progress(const std::string& path, double fraction, WRITE_STEP* failed_step) {
    return replace_file_durably(path.c_str(), progress_temp_name(path).c_str(),
                                fraction_line(fraction), failed_step);
}
