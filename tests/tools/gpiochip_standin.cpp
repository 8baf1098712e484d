// gpiochip_standin.cpp - a stand-in for the kernel's GPIO character devices
// that the tests preload (LD_PRELOAD) into the real binary, so that the
// gpio function's character-device road runs without a board or a VM. It
// takes the place of open, open64, access, close and ioctl for the paths
// /dev/gpiochipN and the descriptors it hands out; everything else goes to
// the C library or the kernel as usual.
//
//   QBWEB_GPIOCHIP_DIR  a folder with one text file per chip, named as the
//                       device (gpiochip0), one line per offset:
//                         NAME DIRECTION VALUE CONSUMER [OPTION]
//                       NAME and CONSUMER "-" for none, DIRECTION in or out,
//                       VALUE 0 or 1; OPTION "refuse" makes every change of
//                       the line fail with EIO, "noirq" refuses its edges
//                       (ENXIO) as a chip without interrupts does. A chip
//                       whose file is missing is missing (ENOENT at open,
//                       ENODEV on its open descriptors, as after an unplug).
//
// The file is read and rewritten at every call, so the test sees what the
// server set and sets what the server reads. A line request's descriptor is
// the FIFO <chip>.<offset>.events in the folder (made when missing): the
// test writes struct gpio_v2_line_event records into it to make edges.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int MAX_FD = 1024;
constexpr int MAX_LINES = 64;

struct handed {
    bool chip;            // a chip's descriptor
    bool request;         // a line request's descriptor
    char name[32];        // the chip
    unsigned int offset;  // the requested line
};
handed g_fds[MAX_FD];

struct line {
    char name[32];
    char direction[4];
    int value;
    char consumer[32];
    char option[16];
};

const char* folder()
{
    const char* d = getenv("QBWEB_GPIOCHIP_DIR");
    return d != nullptr ? d : "/nonexistent";
}

void chip_path(char (&path)[512], const char* chip)
{
    (void)snprintf(path, sizeof path, "%s/%s", folder(), chip);
}

// Reads the chip's lines; returns their count, or -1 when the chip is missing.
int chip_read(const char* chip, line (&lines)[MAX_LINES])
{
    char path[512];
    chip_path(path, chip);
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    int n = 0;
    char text[256];
    while (n < MAX_LINES && fgets(text, sizeof text, f) != nullptr) {
        line& l = lines[n];
        l.option[0] = '\0';
        if (sscanf(text, "%31s %3s %d %31s %15s", l.name, l.direction, &l.value, l.consumer,
                   l.option) >= 4)
            ++n;
    }
    (void)fclose(f);
    return n;
}

// Rewrites the chip's file whole, through a new file renamed over it, so
// that the test never reads half of it.
void chip_write(const char* chip, const line (&lines)[MAX_LINES], int n)
{
    char path[512];
    chip_path(path, chip);
    char fresh[520];
    (void)snprintf(fresh, sizeof fresh, "%s.new", path);
    FILE* f = fopen(fresh, "we");
    if (f == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        (void)fprintf(f, "%s %s %d %s %s\n", lines[i].name, lines[i].direction, lines[i].value,
                      lines[i].consumer, lines[i].option);
    if (fclose(f) == 0)
        (void)rename(fresh, path);
}

// The chip name of a /dev/gpiochipN path, or null for any other path.
const char* device_chip(const char* path)
{
    return path != nullptr && strncmp(path, "/dev/gpiochip", 13) == 0 ? path + 5 : nullptr;
}

int fail(int error)
{
    errno = error;
    return -1;
}

void info_fill(const line& l, unsigned int offset, gpio_v2_line_info* info)
{
    memset(info, 0, sizeof *info);
    if (strcmp(l.name, "-") != 0)
        (void)snprintf(info->name, sizeof info->name, "%s", l.name);
    if (strcmp(l.consumer, "-") != 0) {
        (void)snprintf(info->consumer, sizeof info->consumer, "%s", l.consumer);
        info->flags |= GPIO_V2_LINE_FLAG_USED;
    }
    info->offset = offset;
    info->flags |= strcmp(l.direction, "out") == 0 ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
}

int chip_ioctl(int fd, unsigned long request, void* arg)
{
    line lines[MAX_LINES];
    int n = chip_read(g_fds[fd].name, lines);
    if (n < 0)
        return fail(ENODEV);
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        gpiochip_info* info = static_cast<gpiochip_info*>(arg);
        memset(info, 0, sizeof *info);
        (void)snprintf(info->name, sizeof info->name, "%s", g_fds[fd].name);
        (void)snprintf(info->label, sizeof info->label, "standin");
        info->lines = static_cast<unsigned int>(n);
        return 0;
    }
    if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
        gpio_v2_line_info* info = static_cast<gpio_v2_line_info*>(arg);
        unsigned int offset = info->offset;
        if (offset >= static_cast<unsigned int>(n))
            return fail(EINVAL);
        info_fill(lines[offset], offset, info);
        return 0;
    }
    if (request != GPIO_V2_GET_LINE_IOCTL)
        return fail(ENOTTY);
    gpio_v2_line_request* r = static_cast<gpio_v2_line_request*>(arg);
    unsigned int offset = r->offsets[0];
    if (r->num_lines != 1 || offset >= static_cast<unsigned int>(n))
        return fail(EINVAL);
    line& l = lines[offset];
    if (strcmp(l.consumer, "-") != 0)
        return fail(EBUSY);
    __u64 edges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if ((r->config.flags & edges) != 0 && strcmp(l.option, "noirq") == 0)
        return fail(ENXIO);
    char path[512];
    (void)snprintf(path, sizeof path, "%s/%s.%u.events", folder(), g_fds[fd].name, offset);
    (void)mkfifo(path, 0600);
    int events = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC));
    if (events < 0 || events >= MAX_FD)
        return fail(EMFILE);
    if ((r->config.flags & GPIO_V2_LINE_FLAG_INPUT) != 0)
        memcpy(l.direction, "in", 3);
    (void)snprintf(l.consumer, sizeof l.consumer, "%s", r->consumer[0] != '\0' ? r->consumer : "?");
    chip_write(g_fds[fd].name, lines, n);
    g_fds[events] = g_fds[fd];
    g_fds[events].chip = false;
    g_fds[events].request = true;
    g_fds[events].offset = offset;
    r->fd = events;
    return 0;
}

int request_ioctl(int fd, unsigned long request, void* arg)
{
    line lines[MAX_LINES];
    int n = chip_read(g_fds[fd].name, lines);
    if (n < 0)
        return fail(ENODEV);
    line& l = lines[g_fds[fd].offset];
    if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
        gpio_v2_line_values* v = static_cast<gpio_v2_line_values*>(arg);
        v->bits = static_cast<__u64>(l.value & 1) & v->mask;
        return 0;
    }
    if (strcmp(l.option, "refuse") == 0)
        return fail(EIO);
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
        const gpio_v2_line_values* v = static_cast<const gpio_v2_line_values*>(arg);
        if (strcmp(l.direction, "out") != 0)
            return fail(EPERM); // as the kernel does for an input
        if ((v->mask & 1) != 0)
            l.value = static_cast<int>(v->bits & 1);
    } else if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
        const gpio_v2_line_config* c = static_cast<const gpio_v2_line_config*>(arg);
        if ((c->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
            memcpy(l.direction, "out", 4);
            for (unsigned int i = 0; i < c->num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i)
                if (c->attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (c->attrs[i].mask & 1) != 0)
                    l.value = static_cast<int>(c->attrs[i].attr.values & 1);
        } else if ((c->flags & GPIO_V2_LINE_FLAG_INPUT) != 0) {
            memcpy(l.direction, "in", 3);
        }
    } else {
        return fail(ENOTTY);
    }
    chip_write(g_fds[fd].name, lines, n);
    return 0;
}

int device_open(const char* chip, int flags, mode_t mode)
{
    char path[512];
    chip_path(path, chip);
    if (access(path, F_OK) != 0 || strlen(chip) >= sizeof g_fds[0].name)
        return fail(ENOENT);
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, mode));
    if (fd < 0 || fd >= MAX_FD)
        return fd;
    g_fds[fd] = handed{true, false, {}, 0};
    memcpy(g_fds[fd].name, chip, strlen(chip) + 1);
    return fd;
}

// The file mode is there only with O_CREAT or O_TMPFILE.
int open_any(const char* path, int flags, va_list args)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    const char* chip = device_chip(path);
    if (chip != nullptr)
        return device_open(chip, flags, mode);
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_any(path, flags, args);
    va_end(args);
    return fd;
}

#ifndef open64 // musl's headers name open64 open
// The same call under the name of the large-file interface.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
#endif

int access(const char* path, int how)
{
    const char* chip = device_chip(path);
    char own[512];
    if (chip != nullptr) {
        chip_path(own, chip);
        path = own;
    }
    return static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, path, how, 0));
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FD)
        g_fds[fd] = handed{};
    return static_cast<int>(syscall(SYS_close, fd));
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd >= 0 && fd < MAX_FD && g_fds[fd].chip)
        return chip_ioctl(fd, request, arg);
    if (fd >= 0 && fd < MAX_FD && g_fds[fd].request)
        return request_ioctl(fd, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

} // extern "C"
