// gpio_sysfs.cpp - the sysfs driver of the gpio function: a line listed by
// number, through /sys/class/gpio/gpioN and its direction, value and edge
// files, which exist while the line is exported. Every file is opened,
// used and closed within the call, but the value file that a waiting
// client's edges come through, which stays open while one waits. gpio.cpp
// includes this file: its operations are that file's own (static).
#include "functions/gpio_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ssize_t gpio_text_read(int fd, char* text, size_t size);
void gpio_sysfs_unwatch(gpio_line* l);

// "/sys/class/gpio/gpio", a line of up to 10 digits (the type's, though the
// listed lines have 6 at most), "/direction" and the zero: 41.
constexpr size_t PATH_MAX_LENGTH = 48;

// A sysfs operation that the system refused: 500 with its error text.
bool fail_system(gpio_failure* f, const char* what, unsigned int line, const char* file, int error)
{
    return gpio_fail(f, 500, "%s gpio %u %s failed: %s", what, line, file, strerror(error));
}

void line_path(char (&path)[PATH_MAX_LENGTH], unsigned int line, const char* file)
{
    (void)qbweb_format(path, sizeof path, "%s/gpio%u%s%s", QBWEB_GPIO_SYSFS, line,
                       file[0] != '\0' ? "/" : "", file); // fits: see PATH_MAX_LENGTH
}

// Writes text whole to a sysfs file of line and closes it. sysfs takes the
// bytes at the write, and reports a value it refuses there, so the write and
// the close are both checked.
bool line_write(unsigned int line, const char* file, const char* text, gpio_failure* f)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, line, file);
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC); // never creates one
    if (fd < 0)
        return fail_system(f, "open", line, file, errno);
    size_t length = strlen(text);
    ssize_t n;
    do
        n = write(fd, text, length);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(length)) {
        int error = n < 0 ? errno : EIO; // a short write: sysfs takes all or nothing
        (void)close(fd);                 // the write's failure is the one reported
        return fail_system(f, "write", line, file, error);
    }
    if (close(fd) != 0)
        return fail_system(f, "close", line, file, errno);
    return true;
}

// Reads a sysfs file of line into text as gpio_text_read does.
bool line_read(unsigned int line, const char* file, char* text, size_t size, gpio_failure* f)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, line, file);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail_system(f, "open", line, file, errno);
    ssize_t n = gpio_text_read(fd, text, size);
    int error = errno;
    (void)close(fd); // read-only: the read's result is what counts
    if (n < 0)
        return fail_system(f, "read", line, file, error);
    return true;
}

void value_close(gpio_line* l)
{
    if (l->value_file >= 0)
        (void)close(l->value_file);
    l->value_file = -1;
}

ssize_t gpio_text_read(int fd, char* text, size_t size)
{
    ssize_t n;
    do
        n = read(fd, text, size - 1); // sysfs hands out a file whole in one read
    while (n < 0 && errno == EINTR);
    text[n > 0 ? n : 0] = '\0';
    char* newline = strchr(text, '\n');
    if (newline != nullptr)
        *newline = '\0';
    return n;
}

bool gpio_sysfs_exported(unsigned int number)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, number, "");
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool gpio_sysfs_state(gpio_line* l, gpio_state* s, gpio_failure* f)
{
    unsigned int line = l->number;
    s->exported = l->numbered && gpio_sysfs_exported(line); // sysfs numbers lines only
    if (!s->exported)
        return true;
    char text[16];
    if (!line_read(line, "direction", text, sizeof text, f))
        return false;
    if (strcmp(text, "in") == 0 || strcmp(text, "out") == 0)
        s->direction = text[0] == 'i' ? "in" : "out";
    else
        return gpio_fail(f, 500, "read gpio %u direction failed: neither in nor out", line);
    if (!line_read(line, "value", text, sizeof text, f))
        return false;
    if ((text[0] != '0' && text[0] != '1') || text[1] != '\0')
        return gpio_fail(f, 500, "read gpio %u value failed: neither 0 nor 1", line);
    s->value = text[0] == '1' ? 1 : 0;
    return true;
}

bool gpio_sysfs_change(gpio_line* l, unsigned int value, gpio_failure* f)
{
    if ((GPIO_LISTS_NAMES || GPIO_LISTS_CHIPS) && !l->numbered)
        return gpio_fail(f, 503, "gpio %s: sysfs names lines by number only", l->entry);
    if (!gpio_sysfs_exported(l->number))
        return gpio_fail(f, 409, "gpio %u is not exported", l->number);
    gpio_sysfs_unwatch(l); // waiting clients are answered all the same: a change counts
    // The value is written only to a line that is an output now. "out" sets
    // an output to 0 as well, so a line that is one already is left as it
    // is: switching a line that is on to on must not pulse it off.
    char direction[16];
    return line_read(l->number, "direction", direction, sizeof direction, f) &&
           (strcmp(direction, "out") == 0 || line_write(l->number, "direction", "out", f)) &&
           line_write(l->number, "value", value != 0 ? "1" : "0", f);
}

void gpio_sysfs_watch(gpio_line* l)
{
    char text[16];
    gpio_failure f;
    if (l->value_file >= 0 || !l->numbered || !gpio_sysfs_exported(l->number) ||
        !line_read(l->number, "direction", text, sizeof text, &f) || strcmp(text, "in") != 0 ||
        !line_read(l->number, "edge", text, sizeof text, &f))
        return; // a line whose chip has no interrupt for it has no edge file
    l->armed = strcmp(text, "none") == 0;
    if (l->armed && !line_write(l->number, "edge", "both", &f))
        return;
    char path[PATH_MAX_LENGTH];
    line_path(path, l->number, "value");
    l->value_file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (l->value_file >= 0)
        (void)gpio_text_read(l->value_file, text, sizeof text);
}

void gpio_sysfs_unwatch(gpio_line* l)
{
    gpio_failure f;
    value_close(l);
    if (l->armed)
        (void)line_write(l->number, "edge", "none", &f);
    l->armed = false;
}

bool gpio_sysfs_drain(gpio_line* l)
{
    char text[16];
    if (l->value_file < 0)
        return false;
    ssize_t n = lseek(l->value_file, 0, SEEK_SET) == 0
                    ? gpio_text_read(l->value_file, text, sizeof text)
                    : -1;
    if (n < 0)
        value_close(l); // unexported
    return n > 0;
}

} // namespace
