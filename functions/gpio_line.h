// gpio_line.h - the gpio function's own header: one listed GPIO line, the
// two drivers that work it (the character device, gpio_cdev.cpp; sysfs,
// gpio_sysfs.cpp), the finding of its chip (gpio_locate.cpp), and the
// request reader and JSON writer of gpio.cpp that its tests call.
//
// Each driver has the same operations, named gpio_DRIVER_VERB: state,
// change, watch, unwatch and drain. Which driver a line has is its driver
// field, which gpio.cpp alone sets (gpio_line_driver), and only gpio.cpp
// picks the operation by it, in one switch per operation.
#ifndef QBWEB_FUNCTIONS_GPIO_LINE_H
#define QBWEB_FUNCTIONS_GPIO_LINE_H

#include "functions/functions.h"

#include <linux/gpio.h>

enum gpio_driver { GPIO_CDEV, GPIO_SYSFS };

// One listed line. It is named by its sysfs number, by chip and offset
// ("gpiochip1:5") or by the name that the board gives it; the server finds
// its chip and offset, and holds it through the character device from the
// first time it can until the server ends or the chip goes away.
struct gpio_line {
    const char* entry;   // as listed
    bool numbered;       // entry is a sysfs number
    bool named;          // entry is a line name (neither a number nor CHIP:OFFSET)
    bool held_once;      // it was held through the character device
    bool armed;          // sysfs: the server set its edge to "both"
    gpio_driver driver;  // what drives it now
    unsigned int number; // the sysfs number, when numbered
    unsigned int offset; // on the chip, once found
    int chip;            // the open chip device, or -1
    int request;         // the held line (its request), or -1
    int value_file;      // sysfs: the value file watched for edges, or -1
    char chip_name[16];  // "gpiochipN" once found, else empty
    unsigned int parent; // a hash of its chip's parent device path, once opened, or 0
};

// What went wrong: the status and the text of the JSON error body.
struct gpio_failure {
    int code;
    char text[QBWEB_JSON_ERROR_TEXT_MAX];
};

// Sets *f from code and the qbweb_format text, cut short to fit; returns
// false, so that a caller can return gpio_fail(...).
bool gpio_fail(gpio_failure* f, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What a driver says of a line. name and consumer are empty where unknown;
// direction and value hold only when exported.
struct gpio_state {
    bool exported;         // the line can be driven now: exported, or held
    const char* direction; // "in" or "out"
    unsigned int value;    // 0 or 1
    char name[32];         // the kernel's name of the line
    char consumer[32];     // who holds it
};

// Makes l the line of entry, as QBWEB_GPIO_LINES takes it (CMake has
// checked it): numbered and number for up to 6 digits, named for a name
// (neither that nor CHIP:OFFSET); not located yet, its descriptors -1.
void gpio_line_read(gpio_line* l, const char* entry);

// ---- The operations of the files that gpio.cpp includes ----
//
// gpio_sysfs.cpp, gpio_locate.cpp and gpio_cdev.cpp are built as part of
// gpio.cpp, and their operations are static there: these are their
// contracts.
//
// Reads what is left of fd into text (size bytes) as zero-terminated text,
// up to its first newline or zero byte; returns the read's result
// (gpio_sysfs.cpp).
//   ssize_t gpio_text_read(int fd, char* text, size_t size);

// ---- gpio_locate.cpp ----

// An ioctl of the character device: ioctl's result, errno set on failure.
//   int gpio_chip_call(int fd, unsigned long request, void* arg);
// What the chip device says of offset (GPIO_V2_GET_LINEINFO); false when
// it says nothing, errno set.
//   bool gpio_lineinfo_read(int chip, unsigned int offset, gpio_v2_line_info* info);
// Makes l->chip the open device of l's chip, found by number (the chips
// that sysfs lists), by name (the first line of that name on gpiochip0 to
// 15) or by CHIP:OFFSET (its device name; when that is missing or another
// device's chip, the chip of the parent device it had before). True when it is open;
// false with errno: EACCES when a chip could not be opened for that,
// ENODEV when the line's chip is not there, ENOTDIR when a numbered line
// has no sysfs GPIO to be found by.
//   bool gpio_locate(gpio_line* l);
// Finds the chip name and offset of a line listed by number among the
// chips that sysfs lists, without opening it; false (errno ENOTDIR when
// there is no sysfs GPIO) when none holds it.
//   bool gpio_locate_number(gpio_line* l);

// ---- gpio_cdev.cpp: through /dev/gpiochipN ----

// Holds l unless it is held already: an output as it is, an input with
// both edges reported (or without, on a chip that has no interrupt for
// it). False with *f: 409 held by another program, 503 the chip missing or
// without the line, 500 a refusal.
//   bool gpio_cdev_hold(gpio_line* l, gpio_failure* f);
// The state of l: held (or taken now) and its value, or not exported
// with what the chip says of it; false with *f when it cannot be held.
//   bool gpio_cdev_state(gpio_line* l, gpio_state* s, gpio_failure* f);
// Sets l to value (0 or 1); an input becomes an output at that value in
// one step.
//   bool gpio_cdev_change(gpio_line* l, unsigned int value, gpio_failure* f);
// Asks again for the edges of a held input that has none: the kernel stops
// them before it asks the chip to make the line an output, and does not
// start them again when the chip refuses.
//   void gpio_cdev_watch(gpio_line* l);
// Takes in the queued line events; true when one came. A line whose chip
// has gone is let go.
//   bool gpio_cdev_drain(gpio_line* l);
// Nothing: a held input reports its edges for as long as it is held.
//   void gpio_cdev_unwatch(gpio_line* l);
// Lets go of l and its chip (the chip has gone); a line found by name is
// looked for again next time. Returns false with the 503 in *f.
//   bool gpio_cdev_gone(gpio_line* l, gpio_failure* f);

// ---- gpio_sysfs.cpp: through /sys/class/gpio/gpioN ----

// True when sysfs exports line number now (its folder gpioN is there).
//   bool gpio_sysfs_exported(unsigned int number);
// The state of l, a numbered line; a line not listed by number is not
// exported (sysfs knows lines by number only).
//   bool gpio_sysfs_state(gpio_line* l, gpio_state* s, gpio_failure* f);
// Makes l an output ("out" to its direction unless it reads "out": "out"
// also sets the line to 0) and writes value to its value file.
//   bool gpio_sysfs_change(gpio_line* l, unsigned int value, gpio_failure* f);
// Watches the value file of an exported input for its edges: "both" to its
// edge file unless it has edges already, then one read, after which the
// kernel marks the file exceptional at the next edge.
//   void gpio_sysfs_watch(gpio_line* l);
// Ends the watch; an edge that the watch set goes back to "none", since
// the kernel refuses to make a line with edges an output.
//   void gpio_sysfs_unwatch(gpio_line* l);
// Reads the watched value file again; true when it could (an edge came).
// A line that is no longer exported is let go.
//   bool gpio_sysfs_drain(gpio_line* l);

// ---- gpio.cpp: the request and the reply ----

// A change that the parameters ask for: the listed line (index into the
// lines) and its new value.
struct gpio_change {
    size_t index;
    unsigned int value;
};

// Reads "line=N&value=V" (V 0, 1, on or off; N a number, or an entry as
// listed other than a number), or "on" or "off" alone for line 0, with any
// CR and LF at the end left out, against the count lines. False with *f:
// 400 for a malformed request, 404 for a line not listed.
bool gpio_change_parse(const string_reference* pa, const gpio_line* lines, size_t count,
                       gpio_change* c, gpio_failure* f);

#endif // QBWEB_FUNCTIONS_GPIO_LINE_H
