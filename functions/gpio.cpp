// gpio.cpp - the gpio function: the state of the build's GPIO lines as JSON
// for browsers and scripts, the change of one line by POST, and clients that
// wait for an input's edge. Each line has one driver (gpio_line_driver
// picks it), the character device (gpio_cdev.cpp) or sysfs
// (gpio_sysfs.cpp), and this file calls a driver's operations through one
// switch each. Every answer is a framed reply, and a request that may come
// from another site's page, or through a name that is not this board's,
// changes nothing.
#include "functions/gpio_line.h"

#include <cstdarg>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* const LISTED[] = {QBWEB_GPIO_LINE_LIST};

// True when the build lists a line by name (form 'n') or by chip and
// offset (form ':'): what only such lines need is left out of a build
// that lists none, as the default list ("0") does.
constexpr bool lists_form(char form)
{
    for (const char* entry : LISTED) {
        bool digits = true;
        bool colon = false;
        for (const char* p = entry; *p != '\0'; ++p) {
            digits = digits && *p >= '0' && *p <= '9';
            colon = colon || *p == ':';
        }
        if (form == ':' ? colon : !digits && !colon)
            return true;
    }
    return false;
}

constexpr bool GPIO_LISTS_NAMES = lists_form('n');
constexpr bool GPIO_LISTS_CHIPS = lists_form(':');

} // namespace

// The drivers and the finding of a line's chip, one file each, built as
// part of this one (CMake leaves them out of the sources), so that their
// operations are static and the compiler keeps only what is called.
#include "functions/gpio_sysfs.cpp"

// (after sysfs: a numbered line's chip is found through sysfs's list)
#include "functions/gpio_locate.cpp"

// (after the finding of a line's chip, which it uses)
#include "functions/gpio_cdev.cpp"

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

bool gpio_fail(gpio_failure* f, int code, const char* format, ...)
{
    f->code = code;
    va_list args;
    va_start(args, format);
    (void)qbweb_vformat(f->text, sizeof f->text, format, args); // cut short if need be
    va_end(args);
    return false;
}

bool gpio_change_parse(const string_reference* given, const gpio_line* lines, size_t count,
                       gpio_change* c, gpio_failure* f)
{
    string_reference form = {nullptr, 0};
    if (given != nullptr)
        form = *given;
    while (form.size > 0 && (form.ref[form.size - 1] == '\n' || form.ref[form.size - 1] == '\r'))
        --form.size; // the line end that echo and a file put after the form
    if (form.ref == nullptr || form.size == 0)
        return gpio_fail(f, 400, "no parameters: send line=N&value=0 or 1");
    unsigned int number = 0;
    c->index = count;
    bool alone = string_reference_is(&form, "on") || string_reference_is(&form, "off");
    c->value = form.size == 2 ? 1 : 0; // for line 0, when alone
    bool have_line = alone;
    bool have_value = alone;
    qbweb_form_part part;
    while (!alone && qbweb_form_next(&form, &part)) { // each part in turn, to the last
        if (part.value.ref == nullptr)
            return gpio_fail(f, 400, "malformed parameters: send line=N&value=0 or 1");
        const char* v = part.value.ref;
        size_t vn = part.value.size;
        if (string_is(part.name.ref, part.name.size, "line")) {
            if (have_line)
                return gpio_fail(f, 400, "line given twice");
            for (size_t i = 0; i < count && c->index == count; ++i)
                if (!lines[i].numbered && string_is(v, vn, lines[i].entry))
                    c->index = i;
            if (c->index == count && !string_digits(v, vn, 6))
                return gpio_fail(f, 400, "line must be a decimal number of up to 6 digits");
            for (size_t i = 0; i < vn && c->index == count; ++i)
                number = number * 10 + static_cast<unsigned int>(v[i] - '0');
            have_line = true;
        } else if (string_is(part.name.ref, part.name.size, "value")) {
            if (have_value)
                return gpio_fail(f, 400, "value given twice");
            if (string_is(v, vn, "1") || string_is(v, vn, "on"))
                c->value = 1;
            else if (string_is(v, vn, "0") || string_is(v, vn, "off"))
                c->value = 0;
            else
                return gpio_fail(f, 400, "value must be 0, 1, on or off");
            have_value = true;
        } else {
            return gpio_fail(f, 400, "unknown parameter: only line and value are taken");
        }
    }
    if (!have_line)
        return gpio_fail(f, 400, "no line given: send line=N&value=0 or 1");
    if (!have_value)
        return gpio_fail(f, 400, "no value given: send line=N&value=0 or 1");
    for (size_t i = 0; i < count && c->index == count; ++i)
        if (lines[i].numbered && lines[i].number == number)
            c->index = i;
    if (c->index == count)
        return gpio_fail(f, 404, "gpio %u is not one of the lines this server drives", number);
    return true;
}

namespace {

constexpr size_t LINE_COUNT = sizeof QBWEB_GPIO_LINES / sizeof QBWEB_GPIO_LINES[0];
static_assert(LINE_COUNT <= 64, "the state of every line is built on the stack");

// One line's state as JSON, at most {"line":"<31>","exported":false,
// "direction":null,"value":null,"interface":"sysfs","chip":"<15>",
// "offset":999999,"name":"<31>","consumer":"<31>"} and a comma: 184
// characters of its own, and its texts at 6 each where every byte is
// escaped (the entry is never: CMake takes no such byte).
constexpr size_t LINE_JSON_MAX = 184 + 31 + 6 * (15 + 31 + 31);
// {"lines":[ and ],"state":" with a character per line, "} and the zero.
constexpr size_t STATE_JSON_MAX = 24 + LINE_COUNT * (LINE_JSON_MAX + 1) + 1;

gpio_line g_lines[LINE_COUNT];

// ---- The driver of each line, and its operations ----

// Sets and returns the driver of l: sysfs when the build says so, or, as
// the board has it, for a line listed by number that sysfs exports, or one
// on a board without the character device that was never held through it
// (a line whose chip is gone stays with the character device, and says
// so). Every other line goes through the character device.
gpio_driver line_driver(gpio_line* l)
{
    bool sysfs = QBWEB_GPIO_INTERFACE_PIN == 2;
    if (QBWEB_GPIO_INTERFACE_PIN == 0 && l->request < 0)
        sysfs = l->numbered && (gpio_sysfs_exported(l->number) ||
                                (!l->held_once && access("/dev/gpiochip0", F_OK) != 0));
    l->driver = sysfs ? GPIO_SYSFS : GPIO_CDEV;
    return l->driver;
}

bool line_state(gpio_line* l, gpio_state* s, gpio_failure* f)
{
    switch (line_driver(l)) {
    case GPIO_SYSFS:
        if (l->numbered && l->chip_name[0] == '\0')
            (void)gpio_locate_number(l); // shown where sysfs says the line is
        return gpio_sysfs_state(l, s, f);
    case GPIO_CDEV:
        break;
    }
    gpio_failure ignored; // a line that cannot be held shows as not exported
    (void)gpio_cdev_state(l, s, &ignored);
    return true;
}

bool line_change(gpio_line* l, unsigned int value, gpio_failure* f)
{
    switch (line_driver(l)) {
    case GPIO_SYSFS:
        return gpio_sysfs_change(l, value, f);
    case GPIO_CDEV:
        break;
    }
    return gpio_cdev_change(l, value, f);
}

void line_watch(gpio_line* l)
{
    switch (line_driver(l)) {
    case GPIO_SYSFS:
        return gpio_sysfs_watch(l);
    case GPIO_CDEV:
        break;
    }
    gpio_cdev_watch(l);
}

// Ends a watch through either driver: a line may have changed its driver
// since the watch began (unexported, and held through the character
// device), and what a driver never began it leaves alone.
void line_unwatch(gpio_line* l)
{
    gpio_sysfs_unwatch(l);
    gpio_cdev_unwatch(l);
}

bool line_drain(gpio_line* l)
{
    switch (l->driver) {
    case GPIO_SYSFS:
        return gpio_sysfs_drain(l);
    case GPIO_CDEV:
        break;
    }
    return gpio_cdev_drain(l);
}

// ---- The replies ----

// The state of every listed line as JSON in json, and in token one
// character per line ("0", "1", or "-" for a line that is not exported);
// returns its length, or 0 with *f set.
size_t state_json(char (&json)[STATE_JSON_MAX], char (&token)[LINE_COUNT + 1], gpio_failure* f)
{
    size_t n = qbweb_format(json, sizeof json, "{\"lines\":[");
    for (size_t i = 0; i < LINE_COUNT; ++i) {
        gpio_line* l = &g_lines[i];
        gpio_state s = {};
        if (!line_state(l, &s, f))
            return 0;
        token[i] = s.exported ? static_cast<char>('0' + s.value) : '-';
        char* out = json + n;
        size_t room = sizeof json - n;
        size_t k = l->numbered || !(GPIO_LISTS_NAMES || GPIO_LISTS_CHIPS)
                       ? qbweb_format(out, room, "{\"line\":%u", l->number)
                       : qbweb_format(out, room, "{\"line\":\"%s\"", l->entry);
        if (s.exported)
            k += qbweb_format(out + k, room - k,
                              ",\"exported\":true,\"direction\":\"%s\",\"value\":%u", s.direction,
                              s.value);
        else
            k += qbweb_format(out + k, room - k,
                              ",\"exported\":false,\"direction\":null,\"value\":null");
        k += qbweb_format(out + k, room - k, ",\"interface\":\"%s\",\"chip\":",
                          l->driver == GPIO_SYSFS ? "sysfs" : "cdev");
        k += qbweb_json_string(out + k, room - k, l->chip_name);
        if (l->chip_name[0] != '\0')
            k += qbweb_format(out + k, room - k, ",\"offset\":%u,\"name\":", l->offset);
        else
            k += qbweb_format(out + k, room - k, ",\"offset\":null,\"name\":");
        k += qbweb_json_string(out + k, room - k, s.name);
        k += qbweb_format(out + k, room - k, ",\"consumer\":");
        k += qbweb_json_string(out + k, room - k, s.consumer);
        n += k + qbweb_format(out + k, room - k, i + 1 < LINE_COUNT ? "}," : "}");
    }
    token[LINE_COUNT] = '\0';
    n += qbweb_format(json + n, sizeof json - n, "],\"state\":\"%s\"}", token);
    return n;
}

int failure_send(socket_data* d, const gpio_failure& f, const char* extra)
{
    return qbweb_json_error(d, f.code, extra, f.text);
}

// Answers the state of the lines, unless seen (n characters) is not null
// and is that state: then *same is set and nothing is sent.
int state_send(socket_data* d, const char* seen = nullptr, size_t n = 0, bool* same = nullptr)
{
    char json[STATE_JSON_MAX];
    char token[LINE_COUNT + 1];
    gpio_failure f = {};
    size_t length = state_json(json, token, &f);
    if (length == 0)
        return failure_send(d, f, nullptr);
    if (seen != nullptr && n == LINE_COUNT && memcmp(seen, token, n) == 0) {
        *same = true;
        return 0;
    }
    return qbweb_reply(d, 200, QBWEB_TYPE_JSON, nullptr, json, length);
}

// ---- Waiting for a change ----
//
// A connection that waits is the server's (its waiting phase, with its
// time bound); what this side says is which descriptors bring edges
// (gpio_wait_events), the change count after select (gpio_wait_news), and
// the answer when the loop asks for it (gpio_wait_answer).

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

// The descriptor that brings l's edges (a held line's request, or a
// watched sysfs value file), or -1, and the set it goes in.
int edge_fd(const gpio_line& l) { return l.request >= 0 ? l.request : l.value_file; }

fd_set* edge_set(const gpio_line& l, fd_set* reads, fd_set* excepts)
{
    return l.request >= 0 ? reads : excepts; // sysfs marks a value file exceptional
}

// A GET with "wait=" and the state that the client last saw: answered at
// once when the lines are in another state now, else d waits for an edge
// or a change (the loop asks gpio_wait_answer for the answer).
int wait_begin(socket_data* d, const char* seen, size_t n)
{
    for (gpio_line& l : g_lines) { // what came before is not news
        line_watch(&l);
        (void)line_drain(&l);
    }
    bool same = false;
    int sent = state_send(d, seen, n, &same);
    if (!same)
        return sent;
    gpio_failure f = {};
    if (g_waiting >= QBWEB_GPIO_WAITERS) {
        gpio_fail(&f, 503, "%u clients wait already: ask again in a second", QBWEB_GPIO_WAITERS);
        return failure_send(d, f, "Retry-After: 1\r\n");
    }
    ++g_waiting;
    socketdata_wait(d, g_changes, QBWEB_GPIO_WAIT_MILLISECONDS);
    return 0;
}

// The sets' macros take the descriptor as it is (see server/loop.h).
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

} // namespace

void gpio_wait_events(unsigned int waiting, fd_set* reads, fd_set* excepts, int* highest)
{
    g_waiting = waiting;
    for (gpio_line& l : g_lines) {
        if (waiting > 0 && edge_fd(l) >= 0 && edge_fd(l) < FD_SETSIZE)
            set_add(edge_set(l, reads, excepts), edge_fd(l), highest);
        else if (waiting == 0)
            line_unwatch(&l);
    }
}

uint32_t gpio_wait_news(const fd_set* reads, const fd_set* excepts)
{
    for (gpio_line& l : g_lines)
        if (reads != nullptr && edge_fd(l) >= 0 && edge_fd(l) < FD_SETSIZE &&
            set_has(l.request >= 0 ? reads : excepts, edge_fd(l)) && // as edge_set chose
            line_drain(&l))
            changes_count();
    return g_changes;
}

int gpio_wait_answer(socket_data* d)
{
    --g_waiting;
    return state_send(d);
}

void gpio_start()
{
    for (size_t i = 0; i < LINE_COUNT; ++i) {
        gpio_line* l = &g_lines[i];
        gpio_line_read(l, QBWEB_GPIO_LINES[i]);
        gpio_failure f;
        if (line_driver(l) == GPIO_CDEV)
            (void)gpio_cdev_hold(l, &f); // held from the start, if it can be
    }
}

int qbweb_func_gpio(socket_data* d, string_reference* pa)
{
    gpio_failure f = {};
    string_reference host = {nullptr, 0};
    unsigned int hosts = qbweb_head_field(d, "Host", &host);
    if (hosts > 1 || (hosts == 1 && !qbweb_host_allowed(&host))) {
        gpio_fail(&f, 403, "Host refused: call the board by its address or its own name");
        return failure_send(d, f, nullptr);
    }
    if (memcmp(d->head, "POST", 4) != 0) { // the filter sends only GET and POST here
        if (pa != nullptr && pa->size >= 5 && memcmp(pa->ref, "wait=", 5) == 0)
            return wait_begin(d, pa->ref + 5, pa->size - 5);
        if (pa != nullptr && pa->size != 0) {
            gpio_fail(&f, 405, "a change must be a POST; a GET only reads the state");
            return failure_send(d, f, "Allow: POST\r\n");
        }
        return state_send(d);
    }
    if (qbweb_cross_origin(d, hosts, &host)) {
        gpio_fail(&f, 403, "cross-origin request refused");
        return failure_send(d, f, nullptr);
    }
    gpio_change c = {};
    if (!gpio_change_parse(pa, g_lines, LINE_COUNT, &c, &f))
        return failure_send(d, f, nullptr);
    changes_count(); // waiting clients see the state after it
    return line_change(&g_lines[c.index], c.value, &f) ? state_send(d)
                                                       : failure_send(d, f, nullptr);
}
