// gpio_locate.cpp - where a listed GPIO line is: its entry read, and its
// chip device and offset found by number (the chips that sysfs lists), by
// name (the lines of /dev/gpiochip0 to 15) or by chip and offset. A chip
// once opened is known by its parent device too, so that a chip that comes
// back under another device name is found again, and one that another
// chip's name now stands for is not taken for it.
#include "functions/gpio_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int gpio_chip_call(int fd, unsigned long request, void* arg);
bool gpio_lineinfo_read(int chip, unsigned int offset, gpio_v2_line_info* info);

// The chip devices looked through for a name or a parent: /dev/gpiochip0
// to 15.
constexpr unsigned int CHIP_SCAN = 16;

bool decimal_read(const char* p, unsigned int* value)
{
    *value = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9' && p - start < 9; ++p)
        *value = *value * 10 + static_cast<unsigned int>(*p - '0');
    return p != start && *p == '\0';
}

int chip_open(const char* name)
{
    char path[32];
    (void)qbweb_format(path, sizeof path, "/dev/%s", name);
    return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// A hash of the path of chip name's parent device, which the gpio bus's
// link for it names (the link less the chip's own folder): the same when
// the device comes back, under whatever chip name. 0 where the kernel
// shows none.
unsigned int chip_parent(const char* name)
{
    char path[48]; // "/sys/bus/gpio/devices/" and a name of up to 15
    char link[256];
    (void)qbweb_format(path, sizeof path, "/sys/bus/gpio/devices/%s", name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    link[n > 0 ? n : 0] = '\0';
    char* slash = strrchr(link, '/');
    if (slash == nullptr)
        return 0;
    *slash = '\0';
    return string_hash_from(link) | 1; // never 0
}

// Takes the open chip device chip, of device name name, as l's: a line
// listed by chip and offset only when its parent device is that of l's
// chip before, or l knows none yet; else closes it.
bool chip_take(gpio_line* l, int chip, const char* name)
{
    if (GPIO_LISTS_CHIPS && !l->numbered && !l->named) { // only these are found by it
        unsigned int parent = chip_parent(name);
        if (l->parent != 0 && parent != l->parent) {
            (void)close(chip);
            return false;
        }
        l->parent = parent;
    }
    memmove(l->chip_name, name, strlen(name) + 1); // name may be l->chip_name itself
    l->chip = chip;
    return true;
}

// True when the chip device chip has a line of the name that l lists; its
// offset is then l's.
bool name_find(gpio_line* l, int chip)
{
    gpiochip_info chip_info = {};
    if (gpio_chip_call(chip, GPIO_GET_CHIPINFO_IOCTL, &chip_info) != 0)
        return false;
    for (unsigned int offset = 0; offset < chip_info.lines; ++offset) {
        gpio_v2_line_info info;
        if (gpio_lineinfo_read(chip, offset, &info) &&
            strncmp(info.name, l->entry, sizeof info.name) == 0) {
            l->offset = offset;
            return true;
        }
    }
    return false;
}

// Looks through the chip devices for l's chip: for a line listed by name
// the first with a line of that name, else the one of l's parent. Not
// found, errno is EACCES when a chip could not be opened for that, else
// ENODEV.
bool chips_scan(gpio_line* l)
{
    int refused = ENODEV;
    for (unsigned int k = 0; k < CHIP_SCAN; ++k) {
        char name[16];
        (void)qbweb_format(name, sizeof name, "gpiochip%u", k);
        int chip = chip_open(name);
        if (chip < 0 && errno == EACCES)
            refused = EACCES;
        if (chip < 0)
            continue;
        if (l->named && !name_find(l, chip))
            (void)close(chip);
        else if (chip_take(l, chip, name))
            return true;
    }
    errno = refused;
    return false;
}

// True when sysfs's chip folder name (gpiochipB) holds the line of l's
// number: B at most the number and B plus its ngpio above it. Its character
// device is then the one its device link names, and l is set to it.
bool chip_base_holds(gpio_line* l, const char* name)
{
    unsigned int base = 0;
    if (strncmp(name, "gpiochip", 8) != 0 || !decimal_read(name + 8, &base) || base > l->number)
        return false;
    char path[48]; // "/sys/class/gpio/" and a name of up to 19, "/device"
    char text[64];
    (void)qbweb_format(path, sizeof path, "%s/%s/ngpio", QBWEB_GPIO_SYSFS, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    unsigned int count = 0;
    bool counted =
        fd >= 0 && gpio_text_read(fd, text, sizeof text) > 0 && decimal_read(text, &count);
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

// The folder is read with getdents64 itself: opendir would bring in the C
// library's allocator for its buffer.
bool gpio_locate_number(gpio_line* l)
{
    int folder = open(QBWEB_GPIO_SYSFS, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        errno = ENOTDIR; // no sysfs GPIO: nothing numbers the lines
        return false;
    }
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
    errno = ENODEV;
    return found;
}

// An ioctl of the character device. glibc takes the request as an unsigned
// long, musl as an int, which the numbers' top bit makes negative: the
// kernel reads the same 32 bits either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
int gpio_chip_call(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
#pragma GCC diagnostic pop

bool gpio_lineinfo_read(int chip, unsigned int offset, gpio_v2_line_info* info)
{
    memset(info, 0, sizeof *info);
    info->offset = offset;
    return gpio_chip_call(chip, GPIO_V2_GET_LINEINFO_IOCTL, info) == 0;
}

} // namespace

void gpio_line_read(gpio_line* l, const char* entry)
{
    memset(l, 0, sizeof *l);
    l->entry = entry;
    l->chip = l->request = l->value_file = -1;
    l->numbered = decimal_read(entry, &l->number);
    l->named = !l->numbered && strchr(entry, ':') == nullptr;
}

namespace {

bool gpio_locate(gpio_line* l)
{
    if (l->chip >= 0)
        return true;
    if (GPIO_LISTS_NAMES && l->chip_name[0] == '\0' && l->named)
        return chips_scan(l);
    const char* colon = strchr(l->entry, ':');
    if (GPIO_LISTS_CHIPS && l->chip_name[0] == '\0' &&
        colon != nullptr) { // CMake keeps the chip within chip_name
        memcpy(l->chip_name, l->entry, static_cast<size_t>(colon - l->entry));
        l->chip_name[colon - l->entry] = '\0';
        (void)decimal_read(colon + 1, &l->offset);
    }
    if (l->chip_name[0] == '\0' && !gpio_locate_number(l))
        return false;
    int chip = chip_open(l->chip_name);
    if (chip >= 0 && chip_take(l, chip, l->chip_name))
        return true;
    int error = chip >= 0 ? ENODEV : errno; // another chip has the name now, or none
    if (GPIO_LISTS_CHIPS && error != EACCES && l->parent != 0 && chips_scan(l))
        return true; // the same device's chip, under another name
    errno = error;
    return false;
}

} // namespace
