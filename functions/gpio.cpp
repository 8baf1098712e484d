// gpio.cpp - the gpio function: the state of the build's GPIO lines as JSON
// for browsers and scripts, the change of one line by POST, and clients that
// wait for an input's edge. Lines go through the kernel's GPIO character
// device (uAPI v2, its ioctls called directly) or through sysfs. Every
// answer is a framed reply, and a request that may come from another site's
// page, or through a name that is not this board's, changes nothing.
#include "functions/functions.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// CMake sets the list from QBWEB_GPIO_LINES, and the interface from
// QBWEB_GPIO_INTERFACE: 0 as the board has it, 1 the
// character device only, 2 sysfs only.
#ifndef QBWEB_GPIO_LINE_LIST
#define QBWEB_GPIO_LINE_LIST "0"
#endif
#ifndef QBWEB_GPIO_INTERFACE_PIN
#define QBWEB_GPIO_INTERFACE_PIN 0
#endif

const char* const QBWEB_GPIO_LINES[] = {QBWEB_GPIO_LINE_LIST};
const size_t QBWEB_GPIO_LINE_COUNT = sizeof QBWEB_GPIO_LINES / sizeof QBWEB_GPIO_LINES[0];

namespace {

constexpr size_t LINE_COUNT = sizeof QBWEB_GPIO_LINES / sizeof QBWEB_GPIO_LINES[0];
static_assert(LINE_COUNT <= 64, "the state of every line is built on the stack");

// One line's state as JSON, at most {"line":"<31>","exported":false,
// "direction":null,"value":null,"interface":"sysfs","chip":"<15>",
// "offset":999999,"name":"<31>","consumer":"<31>"} and a comma.
constexpr size_t LINE_JSON_MAX = 256;
// {"lines":[ and ],"state":" with a character per line, "} and the zero.
constexpr size_t STATE_JSON_MAX = 24 + LINE_COUNT * (LINE_JSON_MAX + 1) + 1;
// "/sys/class/gpio/gpio", a line of up to 10 digits (the type's, though the
// listed lines have 6 at most), "/direction" and the zero: 41; a chip's
// "/sys/class/gpio/gpiochip" folder with its "/device" or "/ngpio" fits too.
constexpr size_t PATH_MAX_LENGTH = 48;

// What went wrong: the status and the text of the JSON error body.
struct failure {
    int code;
    char text[160];
};

bool fail(failure* f, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sets *f and returns false, so that a caller can return fail(...).
bool fail(failure* f, int code, const char* format, ...)
{
    f->code = code;
    va_list args;
    va_start(args, format);
    (void)qbweb_vformat(f->text, sizeof f->text, format, args); // cut short if need be
    va_end(args);
    return false;
}

// A sysfs operation that the system refused: 500 with its error text.
bool fail_system(failure* f, const char* what, unsigned int line, const char* file, int error)
{
    return fail(f, 500, "%s gpio %u %s failed: %s", what, line, file, strerror(error));
}

void line_path(char (&path)[PATH_MAX_LENGTH], unsigned int line, const char* file)
{
    (void)qbweb_format(path, sizeof path, "%s/gpio%u%s%s", QBWEB_GPIO_SYSFS, line,
                       file[0] != '\0' ? "/" : "", file); // fits: see PATH_MAX_LENGTH
}

bool line_exported(unsigned int line)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, line, "");
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes text whole to a sysfs file of line and closes it. sysfs takes the
// bytes at the write, and reports a value it refuses there, so the write and
// the close are both checked.
bool line_write(unsigned int line, const char* file, const char* text, failure* f)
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

// Reads what is left of fd into text as zero-terminated text, up to its
// first newline or zero byte; returns the read's result.
ssize_t text_read(int fd, char* text, size_t size)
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

// Reads a sysfs file of line into text as text_read does.
bool line_read(unsigned int line, const char* file, char* text, size_t size, failure* f)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, line, file);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail_system(f, "open", line, file, errno);
    ssize_t n = text_read(fd, text, size);
    int error = errno;
    (void)close(fd); // read-only: the read's result is what counts
    if (n < 0)
        return fail_system(f, "read", line, file, error);
    return true;
}

// One listed line. It is named by its sysfs number, by chip and offset
// ("gpiochip1:5") or by the name that the board gives it; the server finds
// its chip and offset, and holds it through the character device from the
// first time it can until the server ends or the chip goes away.
struct gpio_line {
    const char* entry;   // as listed
    bool numbered;       // entry is a sysfs number
    unsigned int number; // that number
    int chip;            // the open chip device, or -1
    int fd;              // the held line (request), or the sysfs value file watched; -1
    bool watched;        // fd is the sysfs value file
    bool armed;          // the server set its sysfs edge to "both"
    bool held_once;      // it was held through the character device
    unsigned int offset; // on the chip, once found
    char chip_name[16];  // "gpiochipN" once found, else empty
};

gpio_line g_lines[LINE_COUNT];
// How an input is held: with both its edges reported.
constexpr __u64 INPUT_EDGES =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// Counts the edges and changes seen; a waiting connection keeps the count
// it saw, and is answered once the count has moved on. Never 0, the mark of
// a connection that does not wait.
uint32_t g_changes = 1;
unsigned int g_waiting; // connections in the waiting phase

void changes_count()
{
    if (++g_changes == 0)
        g_changes = 1;
}

bool decimal_read(const char* p, unsigned int* value)
{
    *value = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9' && p - start < 9; ++p)
        *value = *value * 10 + static_cast<unsigned int>(*p - '0');
    return p != start && *p == '\0';
}

// An ioctl of the character device. glibc takes the request as an unsigned
// long, musl as an int, which the numbers' top bit makes negative: the
// kernel reads the same 32 bits either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
int chip_call(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
#pragma GCC diagnostic pop

// What the chip device at fd says of offset, with GPIO_V2_GET_LINEINFO.
bool lineinfo_read(int chip, unsigned int offset, gpio_v2_line_info* info)
{
    memset(info, 0, sizeof *info);
    info->offset = offset;
    return chip_call(chip, GPIO_V2_GET_LINEINFO_IOCTL, info) == 0;
}

int chip_open(const char* name)
{
    char path[32];
    (void)qbweb_format(path, sizeof path, "/dev/%s", name);
    return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// True when sysfs's chip folder name (gpiochipB) holds the line of l's
// number: B at most the number and B plus its ngpio above it. Its character
// device is then the one its device link names, and l is set to it.
bool chip_base_holds(gpio_line* l, const char* name)
{
    unsigned int base = 0;
    if (strncmp(name, "gpiochip", 8) != 0 || !decimal_read(name + 8, &base) || base > l->number)
        return false;
    char path[PATH_MAX_LENGTH];
    char text[64];
    (void)qbweb_format(path, sizeof path, "%s/%s/ngpio", QBWEB_GPIO_SYSFS, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    unsigned int count = 0;
    bool counted = fd >= 0 && text_read(fd, text, sizeof text) > 0 && decimal_read(text, &count);
    if (fd >= 0)
        (void)close(fd);
    if (!counted || l->number - base >= count)
        return false;
    (void)qbweb_format(path, sizeof path, "%s/%s/device", QBWEB_GPIO_SYSFS, name);
    ssize_t n = readlink(path, text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* slash = strrchr(text, '/');
    const char* device = slash != nullptr ? slash + 1 : text;
    if (strlen(device) >= sizeof l->chip_name)
        return false;
    memcpy(l->chip_name, device, strlen(device) + 1);
    l->offset = l->number - base;
    return true;
}

// Finds the chip and offset of a line listed by number among the chips
// that sysfs lists. The folder is read with getdents64 itself: opendir
// would bring in the C library's allocator for its buffer.
bool number_locate(gpio_line* l)
{
    int folder = open(QBWEB_GPIO_SYSFS, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    bool found = false;
    // Each entry is the kernel's linux_dirent64: an 8-byte inode and offset,
    // a 2-byte length of the whole entry, a type byte, then the name.
    alignas(8) char entries[1024];
    long n;
    while (!found && (n = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0)
        for (long at = 0; !found && at + 19 < n;) {
            unsigned short length;
            memcpy(&length, entries + at + 16, sizeof length);
            if (length <= 19 || at + length > n)
                break;
            found = chip_base_holds(l, entries + at + 19);
            at += length;
        }
    (void)close(folder);
    return found;
}

// Finds the chip and offset of a line listed by name: the first line of
// that name on /dev/gpiochip0 to 15. The chip stays open. Not found, errno
// is EACCES when a chip could not be opened for that.
bool name_locate(gpio_line* l)
{
    int refused = 0;
    for (unsigned int k = 0; k < 16; ++k) {
        char name[16];
        (void)qbweb_format(name, sizeof name, "gpiochip%u", k);
        int chip = chip_open(name);
        gpiochip_info chip_info = {};
        if (chip < 0 && errno == EACCES)
            refused = EACCES;
        if (chip < 0)
            continue;
        if (chip_call(chip, GPIO_GET_CHIPINFO_IOCTL, &chip_info) == 0)
            for (unsigned int offset = 0; offset < chip_info.lines; ++offset) {
                gpio_v2_line_info info;
                if (lineinfo_read(chip, offset, &info) && strncmp(info.name, l->entry, 32) == 0) {
                    memcpy(l->chip_name, name, sizeof name);
                    l->offset = offset;
                    l->chip = chip;
                    return true;
                }
            }
        (void)close(chip);
    }
    errno = refused;
    return false;
}

bool line_locate(gpio_line* l)
{
    if (l->chip_name[0] != '\0')
        return true;
    const char* colon = strchr(l->entry, ':');
    if (colon != nullptr) { // the list's check keeps the chip within chip_name
        memcpy(l->chip_name, l->entry, static_cast<size_t>(colon - l->entry));
        l->chip_name[colon - l->entry] = '\0';
        return decimal_read(colon + 1, &l->offset);
    }
    return l->numbered ? number_locate(l) : name_locate(l);
}

void line_release(gpio_line* l)
{
    if (l->fd >= 0)
        (void)close(l->fd);
    l->fd = -1;
    l->watched = false;
}

// The chip has gone (a USB expander unplugged): its descriptors are
// closed, and a chip found by name is looked for again next time.
bool chip_gone(gpio_line* l, failure* f)
{
    line_release(l);
    if (l->chip >= 0)
        (void)close(l->chip);
    l->chip = -1;
    bool missing = fail(f, 503, "gpio %s: chip %s is missing", l->entry, l->chip_name);
    if (!l->numbered && strchr(l->entry, ':') == nullptr)
        l->chip_name[0] = '\0';
    return missing;
}

bool chip_error(int error) { return error == ENODEV || error == ENOENT || error == ENXIO; }

// True when l is driven through sysfs: the build says so, or, as the board
// has it, a line listed by number that sysfs exports, or one on a board
// without the character device that was never held through it (a line
// whose chip is gone stays with the character device, and says so).
// Every other line goes through the character device.
bool line_sysfs(const gpio_line* l)
{
    if (QBWEB_GPIO_INTERFACE_PIN != 0 || (l->fd >= 0 && !l->watched))
        return QBWEB_GPIO_INTERFACE_PIN == 2;
    return l->numbered &&
           (line_exported(l->number) || (!l->held_once && access("/dev/gpiochip0", F_OK) != 0));
}

// 409 for a line that another program holds, with the name it gave.
bool line_busy(const gpio_line* l, gpio_v2_line_info* info, failure* f)
{
    info->consumer[sizeof info->consumer - 1] = '\0';
    return fail(f, 409, "gpio %s is held by %s", l->entry,
                info->consumer[0] != '\0' ? info->consumer : "another program");
}

// Holds l through the character device unless it is held already: an
// output as it is, an input with both edges reported (or without, on a
// chip that has no interrupts for it).
bool line_hold(gpio_line* l, failure* f)
{
    if (l->fd >= 0 && !l->watched)
        return true;
    line_release(l);
    if (!line_locate(l))
        return errno == EACCES ? fail(f, 500, "gpio %s: a chip could not be opened: %s", l->entry,
                                      strerror(EACCES))
                               : fail(f, 503, "gpio %s: no chip has this line", l->entry);
    if (l->chip < 0)
        l->chip = chip_open(l->chip_name);
    if (l->chip < 0)
        return chip_error(errno)
                   ? chip_gone(l, f)
                   : fail(f, 500, "open %s failed: %s", l->chip_name, strerror(errno));
    gpio_v2_line_info info;
    if (!lineinfo_read(l->chip, l->offset, &info))
        return errno == EINVAL ? fail(f, 503, "gpio %s: chip %s has no line %u", l->entry,
                                      l->chip_name, l->offset)
                               : chip_gone(l, f);
    gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = l->offset;
    request.num_lines = 1;
    memcpy(request.consumer, "qbweb", 6);
    if ((info.flags & GPIO_V2_LINE_FLAG_USED) != 0)
        return line_busy(l, &info, f);
    bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    request.config.flags = output ? 0 : INPUT_EDGES;
    int done = chip_call(l->chip, GPIO_V2_GET_LINE_IOCTL, &request);
    if (done != 0 && !output && errno != EBUSY) {
        request.config.flags = GPIO_V2_LINE_FLAG_INPUT; // no interrupt for its edges
        done = chip_call(l->chip, GPIO_V2_GET_LINE_IOCTL, &request);
    }
    if (done != 0 && errno == EBUSY) // taken since the line's info was read
        return lineinfo_read(l->chip, l->offset, &info) ? line_busy(l, &info, f) : chip_gone(l, f);
    if (done != 0)
        return chip_error(errno)
                   ? chip_gone(l, f)
                   : fail(f, 500, "request gpio %s failed: %s", l->entry, strerror(errno));
    l->fd = request.fd;
    l->held_once = true;
    (void)fcntl(l->fd, F_SETFL, O_NONBLOCK); // its events are read only as far as they go
    return true;
}

// Watches the value file of a line that sysfs exports as an input, for
// its edges: "both" to its edge file unless it has edges set already,
// then one read, after which the kernel marks the file exceptional at the
// next edge. A line whose chip has no interrupt for it is not watched.
void line_watch(gpio_line* l)
{
    char text[16];
    failure f;
    if (l->fd >= 0 || !line_read(l->number, "direction", text, sizeof text, &f) ||
        strcmp(text, "in") != 0 || !line_read(l->number, "edge", text, sizeof text, &f))
        return;
    l->armed = strcmp(text, "none") == 0;
    if (l->armed && !line_write(l->number, "edge", "both", &f))
        return;
    char path[PATH_MAX_LENGTH];
    line_path(path, l->number, "value");
    l->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    l->watched = l->fd >= 0;
    if (l->watched)
        (void)text_read(l->fd, text, sizeof text);
}

// Ends the watch of a sysfs line. A line with edges is the interrupt's:
// the kernel refuses to make it an output, so the edge set for the watch
// goes back to "none".
void line_unwatch(gpio_line* l)
{
    failure f;
    if (l->watched)
        line_release(l);
    if (l->armed)
        (void)line_write(l->number, "edge", "none", &f);
    l->armed = false;
}

// Sets the configuration of the held line l: flags, and value for an output.
int line_configure(const gpio_line* l, __u64 flags, __u64 value)
{
    gpio_v2_line_config config;
    memset(&config, 0, sizeof config);
    config.flags = flags;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        config.num_attrs = 1;
        config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config.attrs[0].attr.values = value;
        config.attrs[0].mask = 1;
    }
    return chip_call(l->fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
}

// Asks again for the edges of a held input that has none: the kernel stops
// them before it asks the chip to make the line an output, and does not
// start them again when the chip refuses.
void line_edges(gpio_line* l)
{
    gpio_v2_line_info info;
    if (l->fd >= 0 && !l->watched && lineinfo_read(l->chip, l->offset, &info) &&
        (info.flags & (GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING)) == 0)
        (void)line_configure(l, INPUT_EDGES, 0);
}

// Takes in what has come on the descriptor of l: the queued line events,
// or a new read of a watched value file. Returns true when an edge came;
// a descriptor whose line or chip has gone is closed.
bool line_drain(gpio_line* l)
{
    if (l->fd < 0)
        return false;
    ssize_t n;
    if (l->watched) {
        char text[16];
        n = lseek(l->fd, 0, SEEK_SET) == 0 ? text_read(l->fd, text, sizeof text) : -1;
    } else {
        gpio_v2_line_event events[16];
        n = read(l->fd, events, sizeof events);
        if (n < 0 && errno == EAGAIN)
            return false;
    }
    if (n < 0 && l->watched) {
        line_release(l); // unexported
    } else if (n < 0) {
        failure gone;
        (void)chip_gone(l, &gone);
    }
    return n > 0;
}

struct line_state {
    bool exported; // the line can be driven: exported, or held
    bool sysfs;
    const char* direction; // "in" or "out" when exported
    unsigned int value;    // 0 or 1 when exported
    char name[32];         // the kernel's name of the line, or empty
    char consumer[32];     // who holds it, or empty
};

bool sysfs_state(const gpio_line* l, line_state* s, failure* f)
{
    unsigned int line = l->number;
    s->exported = l->numbered && line_exported(line); // sysfs numbers lines only
    if (!s->exported)
        return true;
    char text[16];
    if (!line_read(line, "direction", text, sizeof text, f))
        return false;
    if (strcmp(text, "in") == 0 || strcmp(text, "out") == 0)
        s->direction = text[0] == 'i' ? "in" : "out";
    else
        return fail(f, 500, "read gpio %u direction failed: neither in nor out", line);
    if (!line_read(line, "value", text, sizeof text, f))
        return false;
    if ((text[0] != '0' && text[0] != '1') || text[1] != '\0')
        return fail(f, 500, "read gpio %u value failed: neither 0 nor 1", line);
    s->value = text[0] == '1' ? 1 : 0;
    return true;
}

// The state of a line of the character device. A line that cannot be held
// (its chip is missing, another program holds it, the chip cannot be
// opened) is not exported, with what the chip says of it; *f says why.
bool cdev_state(gpio_line* l, line_state* s, failure* f)
{
    bool held = line_hold(l, f);
    gpio_v2_line_info info;
    if (l->chip < 0 || !lineinfo_read(l->chip, l->offset, &info))
        return held ? chip_gone(l, f) : false;
    memcpy(s->name, info.name, sizeof s->name - 1);
    memcpy(s->consumer, info.consumer, sizeof s->consumer - 1);
    s->direction = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 ? "out" : "in";
    gpio_v2_line_values values = {0, 1};
    if (!held)
        return false;
    if (chip_call(l->fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
        return chip_error(errno)
                   ? chip_gone(l, f)
                   : fail(f, 500, "read gpio %s value failed: %s", l->entry, strerror(errno));
    s->exported = true;
    s->value = static_cast<unsigned int>(values.bits & 1);
    return true;
}

// Writes text into out (size bytes) as a JSON string or null when it is
// empty, every byte that JSON would have to escape made a question mark.
size_t json_plain(char* out, size_t size, const char* text)
{
    if (text[0] == '\0')
        return qbweb_format(out, size, "null");
    size_t n = qbweb_format(out, size, "\"%s\"", text);
    for (size_t i = 1; i + 1 < n; ++i)
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == '"' || out[i] == '\\' ||
            out[i] == 0x7f)
            out[i] = '?';
    return n;
}

// The state of every listed line as JSON in json, and in token one
// character per line ("0", "1", or "-" for a line that is not exported);
// returns its length, or 0 with *f set.
size_t state_json(char (&json)[STATE_JSON_MAX], char (&token)[LINE_COUNT + 1], failure* f)
{
    size_t n = qbweb_format(json, sizeof json, "{\"lines\":[");
    for (size_t i = 0; i < LINE_COUNT; ++i) {
        gpio_line* l = &g_lines[i];
        line_state s = {};
        s.sysfs = line_sysfs(l);
        failure ignored; // a line that cannot be held shows as not exported
        if (s.sysfs && !sysfs_state(l, &s, f))
            return 0;
        if (!s.sysfs)
            (void)cdev_state(l, &s, &ignored);
        if (s.sysfs && l->chip_name[0] == '\0' && l->numbered)
            (void)number_locate(l);
        token[i] = s.exported ? static_cast<char>('0' + s.value) : '-';
        char* out = json + n;
        size_t room = sizeof json - n;
        size_t k = l->numbered ? qbweb_format(out, room, "{\"line\":%u", l->number)
                               : qbweb_format(out, room, "{\"line\":\"%s\"", l->entry);
        if (s.exported)
            k += qbweb_format(out + k, room - k,
                              ",\"exported\":true,\"direction\":\"%s\",\"value\":%u", s.direction,
                              s.value);
        else
            k += qbweb_format(out + k, room - k,
                              ",\"exported\":false,\"direction\":null,\"value\":null");
        k += qbweb_format(out + k, room - k,
                          ",\"interface\":\"%s\",\"chip\":", s.sysfs ? "sysfs" : "cdev");
        k += json_plain(out + k, room - k, l->chip_name);
        if (l->chip_name[0] != '\0')
            k += qbweb_format(out + k, room - k, ",\"offset\":%u,\"name\":", l->offset);
        else
            k += qbweb_format(out + k, room - k, ",\"offset\":null,\"name\":");
        k += json_plain(out + k, room - k, s.name);
        k += qbweb_format(out + k, room - k, ",\"consumer\":");
        k += json_plain(out + k, room - k, s.consumer);
        n += k + qbweb_format(out + k, room - k, i + 1 < LINE_COUNT ? "}," : "}");
    }
    token[LINE_COUNT] = '\0';
    n += qbweb_format(json + n, sizeof json - n, "],\"state\":\"%s\"}", token);
    return n;
}

// The listed line that the line parameter names by its entry, other than
// a number: LINE_COUNT when none.
size_t line_named(const char* p, size_t n)
{
    for (size_t i = 0; i < LINE_COUNT; ++i)
        if (!g_lines[i].numbered && string_is(p, n, g_lines[i].entry))
            return i;
    return LINE_COUNT;
}

// A change that the parameters ask for: the line by its number, or the
// listed line when it was named so.
struct change {
    unsigned int line;
    int value;
    size_t index;
};

// Reads "line=N&value=V" (V 0, 1, on or off; N a number or a listed
// entry), or "on" or "off" alone for line 0, with any CR and LF at the end
// left out. Returns false with the 400 text in *f.
bool change_parse(const string_reference* given, change* c, failure* f)
{
    string_reference form = {nullptr, 0};
    if (given != nullptr)
        form = *given;
    while (form.size > 0 && (form.ref[form.size - 1] == '\n' || form.ref[form.size - 1] == '\r'))
        --form.size; // the line end that echo and a file put after the form
    const string_reference* pa = &form;
    if (pa->ref == nullptr || pa->size == 0)
        return fail(f, 400, "no parameters: send line=N&value=0 or 1");
    if (string_reference_is(pa, "on") || string_reference_is(pa, "off")) {
        c->line = 0;
        c->value = pa->size == 2 ? 1 : 0;
        return true;
    }
    bool have_line = false;
    bool have_value = false;
    const char* p = pa->ref;
    const char* end = pa->ref + pa->size;
    while (p <= end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* stop = amp != nullptr ? amp : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(stop - p)));
        if (eq == nullptr)
            return fail(f, 400, "malformed parameters: send line=N&value=0 or 1");
        const char* v = eq + 1;
        size_t vn = static_cast<size_t>(stop - v);
        size_t name_length = static_cast<size_t>(eq - p);
        if (string_is(p, name_length, "line")) {
            if (have_line)
                return fail(f, 400, "line given twice");
            c->index = line_named(v, vn);
            if (c->index == LINE_COUNT && !string_digits(v, vn, 6))
                return fail(f, 400, "line must be a decimal number of up to 6 digits");
            c->line = 0;
            for (size_t i = 0; i < vn && c->index == LINE_COUNT; ++i)
                c->line = c->line * 10 + static_cast<unsigned int>(v[i] - '0');
            have_line = true;
        } else if (string_is(p, name_length, "value")) {
            if (have_value)
                return fail(f, 400, "value given twice");
            if (string_is(v, vn, "1") || string_is(v, vn, "on"))
                c->value = 1;
            else if (string_is(v, vn, "0") || string_is(v, vn, "off"))
                c->value = 0;
            else
                return fail(f, 400, "value must be 0, 1, on or off");
            have_value = true;
        } else {
            return fail(f, 400, "unknown parameter: only line and value are taken");
        }
        if (amp == nullptr)
            break;
        p = amp + 1;
    }
    if (!have_line)
        return fail(f, 400, "no line given: send line=N&value=0 or 1");
    if (!have_value)
        return fail(f, 400, "no value given: send line=N&value=0 or 1");
    return true;
}

// The listed line of sysfs number line, or LINE_COUNT.
size_t line_numbered(unsigned int line)
{
    for (size_t i = 0; i < LINE_COUNT; ++i)
        if (g_lines[i].numbered && g_lines[i].number == line)
            return i;
    return LINE_COUNT;
}

// Writes text as a JSON string, quotes included, into out (size bytes);
// returns the length, cut short to fit.
size_t json_string(char* out, size_t size, const char* text)
{
    size_t n = 0;
    out[n++] = '"';
    for (; *text != '\0' && n + 8 < size; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(c);
        } else if (c < 0x20) { // \u and four hex digits, the first two 0
            static const char HEX[] = "0123456789abcdef";
            memcpy(out + n, "\\u00", 4);
            out[n + 4] = HEX[c >> 4];
            out[n + 5] = HEX[c & 15];
            n += 6;
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n++] = '"';
    out[n] = '\0';
    return n;
}

int failure_send(socket_data* d, const failure& f, const char* extra)
{
    char body[sizeof f.text * 6 + 16]; // every character escaped at worst
    size_t n = qbweb_format(body, sizeof body, "{\"error\":");
    n += json_string(body + n, sizeof body - n - 2, f.text);
    body[n++] = '}';
    return qbweb_reply(d, f.code, QBWEB_TYPE_JSON, extra, body, n);
}

// Answers the state of the lines, unless seen (n characters) is not null
// and is that state: then *same is set and nothing is sent.
int state_send(socket_data* d, const char* seen = nullptr, size_t n = 0, bool* same = nullptr)
{
    char json[STATE_JSON_MAX];
    char token[LINE_COUNT + 1];
    failure f = {};
    size_t length = state_json(json, token, &f);
    if (length == 0)
        return failure_send(d, f, nullptr);
    if (seen != nullptr && n == LINE_COUNT && memcmp(seen, token, n) == 0) {
        *same = true;
        return 0;
    }
    return qbweb_reply(d, 200, QBWEB_TYPE_JSON, nullptr, json, length);
}

// A GET with "wait=" and the state that the client last saw: answered at
// once when the lines are in another state now, else d waits for an edge
// or a change (the loop asks gpio_wait_answer for the answer).
int wait_begin(socket_data* d, const char* seen, size_t n)
{
    for (gpio_line& l : g_lines) { // what came before is not news
        if (line_sysfs(&l) && l.numbered && line_exported(l.number))
            line_watch(&l);
        line_edges(&l);
        (void)line_drain(&l);
    }
    bool same = false;
    int sent = state_send(d, seen, n, &same);
    if (!same)
        return sent;
    failure f = {};
    if (g_waiting >= QBWEB_GPIO_WAITERS) {
        fail(&f, 503, "%u clients wait already: ask again in a second", QBWEB_GPIO_WAITERS);
        return failure_send(d, f, "Retry-After: 1\r\n");
    }
    ++g_waiting;
    socketdata_wait(d, g_changes, QBWEB_GPIO_WAIT_MILLISECONDS);
    return 0;
}

// The sets' macros take the descriptor as it is (see server.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
void set_add(fd_set* set, int fd, int* highest)
{
    FD_SET(fd, set);
    if (fd > *highest)
        *highest = fd;
}

bool set_has(const fd_set* set, int fd) { return FD_ISSET(fd, set); }
#pragma GCC diagnostic pop

// Sets l, a line of the character device, to value (not 0: 1); an input
// becomes an output at that value in one step. False with f filled in when
// it could not be set.
bool cdev_change(gpio_line* l, int value, failure* f)
{
    gpio_v2_line_info info;
    if (!line_hold(l, f) || (!lineinfo_read(l->chip, l->offset, &info) && !chip_gone(l, f)))
        return false;
    __u64 bit = value != 0 ? 1 : 0;
    gpio_v2_line_values values = {bit, 1};
    bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    if ((output ? chip_call(l->fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values)
                : line_configure(l, GPIO_V2_LINE_FLAG_OUTPUT, bit)) == 0)
        return true;
    if (chip_error(errno))
        return chip_gone(l, f);
    return fail(f, 500, "set gpio %s %s failed: %s", l->entry, output ? "value" : "direction",
                strerror(errno));
}

// Makes l, a sysfs line, an output and sets it as c says. False with f
// filled in when it could not be set.
bool sysfs_change(gpio_line* l, const change& c, failure* f)
{
    if (!l->numbered)
        return fail(f, 503, "gpio %s: sysfs names lines by number only", l->entry);
    if (!line_exported(c.line))
        return fail(f, 409, "gpio %u is not exported", c.line);
    line_unwatch(l); // waiting clients are answered all the same: a change counts
    // The value is written only to a line that is an output now. "out" sets
    // an output to 0 as well, so a line that is one already is left as it
    // is: switching a line that is on to on must not pulse it off.
    char direction[16];
    return line_read(c.line, "direction", direction, sizeof direction, f) &&
           (strcmp(direction, "out") == 0 || line_write(c.line, "direction", "out", f)) &&
           line_write(c.line, "value", c.value != 0 ? "1" : "0", f);
}

} // namespace

void gpio_start()
{
    for (size_t i = 0; i < LINE_COUNT; ++i) {
        gpio_line* l = &g_lines[i];
        l->entry = QBWEB_GPIO_LINES[i];
        l->numbered = decimal_read(l->entry, &l->number);
        l->chip = -1;
        l->fd = -1;
        failure f;
        if (!line_sysfs(l))
            (void)line_hold(l, &f); // held from the start, if it can be
    }
}

void gpio_wait_events(unsigned int waiting, fd_set* reads, fd_set* excepts, int* highest)
{
    g_waiting = waiting;
    for (gpio_line& l : g_lines) {
        if (waiting > 0 && l.fd >= 0 && l.fd < FD_SETSIZE)
            set_add(l.watched ? excepts : reads, l.fd, highest);
        else if (waiting == 0 && l.watched)
            line_unwatch(&l);
    }
}

uint32_t gpio_wait_news(const fd_set* reads, const fd_set* excepts)
{
    for (gpio_line& l : g_lines)
        if (reads != nullptr && l.fd >= 0 && l.fd < FD_SETSIZE &&
            set_has(l.watched ? excepts : reads, l.fd) && line_drain(&l))
            changes_count();
    return g_changes;
}

int gpio_wait_answer(socket_data* d)
{
    --g_waiting;
    return state_send(d);
}

int qbweb_func_gpio(socket_data* d, string_reference* pa)
{
    failure f = {};
    string_reference host = {nullptr, 0};
    unsigned int hosts = qbweb_head_field(d, "Host", &host);
    if (hosts > 1 || (hosts == 1 && !qbweb_host_allowed(&host))) {
        fail(&f, 403, "Host refused: call the board by its address or its own name");
        return failure_send(d, f, nullptr);
    }
    if (memcmp(d->head, "POST", 4) != 0) { // the filter sends only GET and POST here
        if (pa != nullptr && pa->size >= 5 && memcmp(pa->ref, "wait=", 5) == 0)
            return wait_begin(d, pa->ref + 5, pa->size - 5);
        if (pa != nullptr && pa->size != 0) {
            fail(&f, 405, "a change must be a POST; a GET only reads the state");
            return failure_send(d, f, "Allow: POST\r\n");
        }
        return state_send(d);
    }
    if (qbweb_cross_origin(d, hosts, &host)) {
        fail(&f, 403, "cross-origin request refused");
        return failure_send(d, f, nullptr);
    }
    change c = {0, 0, LINE_COUNT};
    if (!change_parse(pa, &c, &f))
        return failure_send(d, f, nullptr);
    if (c.index == LINE_COUNT)
        c.index = line_numbered(c.line);
    if (c.index == LINE_COUNT) {
        fail(&f, 404, "gpio %u is not one of the lines this server drives", c.line);
        return failure_send(d, f, nullptr);
    }
    gpio_line* l = &g_lines[c.index];
    changes_count(); // waiting clients see the state after it
    bool changed = line_sysfs(l) ? sysfs_change(l, c, &f) : cdev_change(l, c.value, &f);
    return changed ? state_send(d) : failure_send(d, f, nullptr);
}
