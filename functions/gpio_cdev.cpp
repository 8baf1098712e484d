// gpio_cdev.cpp - the character device driver of the gpio function: a line
// held through its chip's /dev/gpiochipN with the version 2 ioctls of
// <linux/gpio.h>, called directly. The server holds a line from the first
// time it can until it ends or the chip goes away; the held request is
// the line's request descriptor, whose line events are its edges. gpio.cpp
// includes this file: its operations are that file's own (static).
#include "functions/gpio_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool gpio_cdev_gone(gpio_line* l, gpio_failure* f);

// How an input is held: with both its edges reported.
constexpr __u64 INPUT_EDGES =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;

bool chip_error(int error) { return error == ENODEV || error == ENOENT || error == ENXIO; }

// 409 for a line that another program holds, with the name it gave.
bool line_busy(const gpio_line* l, gpio_v2_line_info* info, gpio_failure* f)
{
    info->consumer[sizeof info->consumer - 1] = '\0';
    return gpio_fail(f, 409, "gpio %s is held by %s", l->entry,
                     info->consumer[0] != '\0' ? info->consumer : "another program");
}

// The failure of a call on l's chip: the chip is gone, or 500 with what
// was asked ("set gpio ENTRY value", verb "set" and part " value") and the
// system's error text.
bool chip_failure(gpio_line* l, gpio_failure* f, const char* verb, const char* part)
{
    if (chip_error(errno))
        return gpio_cdev_gone(l, f);
    return gpio_fail(f, 500, "%s gpio %s%s failed: %s", verb, l->entry, part, strerror(errno));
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
    return gpio_chip_call(l->request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
}

void request_close(gpio_line* l)
{
    if (l->request >= 0)
        (void)close(l->request);
    l->request = -1;
}

bool gpio_cdev_gone(gpio_line* l, gpio_failure* f)
{
    request_close(l);
    if (l->chip >= 0)
        (void)close(l->chip);
    l->chip = -1;
    bool missing = gpio_fail(f, 503, "gpio %s: chip %s is missing", l->entry, l->chip_name);
    if (l->named || l->numbered) // found again by its name, or sysfs's list of chips
        l->chip_name[0] = '\0';
    return missing;
}

bool gpio_cdev_hold(gpio_line* l, gpio_failure* f)
{
    if (l->request >= 0)
        return true;
    bool located = gpio_locate(l);
    if (!located && l->chip_name[0] == '\0') {
        if (errno == EACCES)
            return gpio_fail(f, 500, "gpio %s: a chip could not be opened: %s", l->entry,
                             strerror(EACCES));
        // ENOTDIR: a line listed by number on a kernel without sysfs GPIO
        // (GPIO_SYSFS off, as router firmware builds it)
        return gpio_fail(f, 503,
                         errno == ENOTDIR
                             ? "gpio %s: this kernel has no sysfs GPIO to number lines by"
                             : "gpio %s: no chip has this line",
                         l->entry);
    }
    if (!located)
        return chip_error(errno)
                   ? gpio_cdev_gone(l, f)
                   : gpio_fail(f, 500, "open %s failed: %s", l->chip_name, strerror(errno));
    gpio_v2_line_info info;
    if (!gpio_lineinfo_read(l->chip, l->offset, &info))
        return errno == EINVAL ? gpio_fail(f, 503, "gpio %s: chip %s has no line %u", l->entry,
                                           l->chip_name, l->offset)
                               : gpio_cdev_gone(l, f);
    if ((info.flags & GPIO_V2_LINE_FLAG_USED) != 0)
        return line_busy(l, &info, f);
    gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = l->offset;
    request.num_lines = 1;
    memcpy(request.consumer, "qbweb", 6);
    bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    request.config.flags = output ? 0 : INPUT_EDGES;
    int done = gpio_chip_call(l->chip, GPIO_V2_GET_LINE_IOCTL, &request);
    if (done != 0 && !output && errno != EBUSY) {
        request.config.flags = GPIO_V2_LINE_FLAG_INPUT; // no interrupt for its edges
        done = gpio_chip_call(l->chip, GPIO_V2_GET_LINE_IOCTL, &request);
    }
    if (done != 0 && errno == EBUSY) // taken since the line's info was read
        return gpio_lineinfo_read(l->chip, l->offset, &info) ? line_busy(l, &info, f)
                                                             : gpio_cdev_gone(l, f);
    if (done != 0)
        return chip_failure(l, f, "request", "");
    l->request = request.fd;
    l->held_once = true;
    (void)fcntl(l->request, F_SETFL, O_NONBLOCK); // its events are read only as far as they go
    return true;
}

bool gpio_cdev_state(gpio_line* l, gpio_state* s, gpio_failure* f)
{
    bool held = gpio_cdev_hold(l, f);
    gpio_v2_line_info info;
    if (l->chip < 0 || !gpio_lineinfo_read(l->chip, l->offset, &info))
        return held ? gpio_cdev_gone(l, f) : false;
    memcpy(s->name, info.name, sizeof s->name - 1);
    memcpy(s->consumer, info.consumer, sizeof s->consumer - 1);
    s->direction = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 ? "out" : "in";
    gpio_v2_line_values values = {0, 1};
    if (!held)
        return false;
    if (gpio_chip_call(l->request, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
        return chip_failure(l, f, "read", " value");
    s->exported = true;
    s->value = static_cast<unsigned int>(values.bits & 1);
    return true;
}

bool gpio_cdev_change(gpio_line* l, unsigned int value, gpio_failure* f)
{
    gpio_v2_line_info info;
    if (!gpio_cdev_hold(l, f) ||
        (!gpio_lineinfo_read(l->chip, l->offset, &info) && !gpio_cdev_gone(l, f)))
        return false;
    __u64 bit = value != 0 ? 1 : 0;
    gpio_v2_line_values values = {bit, 1};
    bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    if ((output ? gpio_chip_call(l->request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values)
                : line_configure(l, GPIO_V2_LINE_FLAG_OUTPUT, bit)) == 0)
        return true;
    return chip_failure(l, f, "set", output ? " value" : " direction");
}

void gpio_cdev_watch(gpio_line* l)
{
    gpio_v2_line_info info;
    if (l->request >= 0 && gpio_lineinfo_read(l->chip, l->offset, &info) &&
        (info.flags & (GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING)) == 0)
        (void)line_configure(l, INPUT_EDGES, 0);
}

void gpio_cdev_unwatch(gpio_line*) {} // a held input reports its edges as long as it is held

bool gpio_cdev_drain(gpio_line* l)
{
    if (l->request < 0)
        return false;
    gpio_v2_line_event events[16];
    ssize_t n = read(l->request, events, sizeof events);
    if (n < 0 && errno != EAGAIN) {
        gpio_failure gone;
        (void)gpio_cdev_gone(l, &gone);
    }
    return n > 0;
}

} // namespace
