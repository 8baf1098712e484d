// gpio0ctrl.cpp - switching GPIO line 0 through its sysfs files. The line
// is made an output on every call, before the parameter is looked at, and
// the value file is touched only once the direction was written whole.
#include "functions/functions.h"

#include <cstdio>
#include <cstring>

namespace {

// Opens path for writing, writes the count bytes of text and closes it.
// Returns true only when all three succeeded: sysfs takes the value when the
// buffered bytes are written, at the close, and a value the kernel refuses
// fails there, so a file that merely opened proves nothing.
bool file_write(const char* path, const char* text, size_t count)
{
    FILE* f = fopen(path, "w");
    if (f == nullptr)
        return false;
    bool written = fwrite(text, 1, count, f) == count;
    bool closed = fclose(f) == 0; // closed whatever the write did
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
