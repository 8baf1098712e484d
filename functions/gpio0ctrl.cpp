// gpio0ctrl.cpp - switching GPIO line 0 through its sysfs files. The line
// is made an output on every call, before the parameter is looked at, and
// the value file is touched only once the direction was written whole.
#include "functions/functions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens path for writing, writes the count bytes of text in one write and
// closes it. Returns true only when all three succeeded: sysfs takes the
// value at the write, and a value the kernel refuses fails there (or at the
// close), so a file that merely opened proves nothing.
bool file_write(const char* path, const char* text, size_t count)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ssize_t n = -1;
    do
        n = write(fd, text, count);
    while (n < 0 && errno == EINTR);
    bool written = n == static_cast<ssize_t>(count);
    bool closed = close(fd) == 0; // closed whatever the write did
    return written && closed;
}

} // namespace

int qbweb_func_gpio0ctrl(socket_data* d, string_reference* pa)
{
    const char* reply = "Invalid parameter.";
    if (!file_write(QBWEB_GPIO0_DIRECTION, "out", 4)) { // "out" and its zero
        reply = "update gpio 0 direction failed.";
    } else {
        if (string_reference_starts(pa, "on"))
            reply = file_write(QBWEB_GPIO0_VALUE, "1", 2) ? "update gpio 0 value to 1 success."
                                                          : "update gpio 0 value to 1 failed.";
        if (string_reference_starts(pa, "off"))
            reply = file_write(QBWEB_GPIO0_VALUE, "0", 2) ? "update gpio 0 value to 0 success."
                                                          : "update gpio 0 value to 0 failed.";
    }
    return static_cast<int>(qbweb_send(d->sock, reply, strlen(reply)));
}
