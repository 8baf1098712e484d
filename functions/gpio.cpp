// gpio.cpp - the gpio function: the state of the build's GPIO lines as JSON
// for browsers and scripts, and the change of one line by POST. Every answer
// is a framed reply, and a request that may come from another site's page,
// or through a name that is not this board's, changes nothing.
#include "functions/functions.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// CMake sets the list from QBWEB_GPIO_LINES.
#ifndef QBWEB_GPIO_LINE_LIST
#define QBWEB_GPIO_LINE_LIST 0
#endif

constexpr unsigned int QBWEB_GPIO_LINES[] = {QBWEB_GPIO_LINE_LIST};
const size_t QBWEB_GPIO_LINE_COUNT = sizeof QBWEB_GPIO_LINES / sizeof QBWEB_GPIO_LINES[0];

namespace {

constexpr bool lines_valid()
{
    for (unsigned int line : QBWEB_GPIO_LINES)
        if (line > QBWEB_GPIO_LINE_MAX)
            return false;
    return true;
}
static_assert(lines_valid(), "every listed line has at most 6 digits");
constexpr size_t LINE_COUNT = sizeof QBWEB_GPIO_LINES / sizeof QBWEB_GPIO_LINES[0];
static_assert(LINE_COUNT <= 64, "the state of every line is built on the stack");

// One line's state as JSON, at most
// {"line":999999,"exported":false,"direction":null,"value":null}, and a comma.
constexpr size_t LINE_JSON_MAX = 64;
// {"lines":[ and ]} around them, and the zero.
constexpr size_t STATE_JSON_MAX = 13 + LINE_COUNT * LINE_JSON_MAX + 1;
// "/sys/class/gpio/gpio", a line of up to 10 digits (the type's, though the
// listed lines have 6 at most), "/direction" and the zero: 41.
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

// Reads a sysfs file of line into text as zero-terminated text, up to its
// first newline or zero byte.
bool line_read(unsigned int line, const char* file, char* text, size_t size, failure* f)
{
    char path[PATH_MAX_LENGTH];
    line_path(path, line, file);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail_system(f, "open", line, file, errno);
    ssize_t n;
    do
        n = read(fd, text, size - 1); // sysfs hands out a file whole in one read
    while (n < 0 && errno == EINTR);
    int error = errno;
    (void)close(fd); // read-only: the read's result is what counts
    if (n < 0)
        return fail_system(f, "read", line, file, error);
    text[n] = '\0';
    char* newline = strchr(text, '\n');
    if (newline != nullptr)
        *newline = '\0';
    return true;
}

struct line_state {
    unsigned int line;
    bool exported;
    const char* direction; // "in" or "out" when exported
    unsigned int value;    // 0 or 1 when exported
};

bool state_read(unsigned int line, line_state* s, failure* f)
{
    s->line = line;
    s->exported = line_exported(line);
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

// The state of every listed line as JSON in json; returns its length, or
// 0 with *f set.
size_t state_json(char (&json)[STATE_JSON_MAX], failure* f)
{
    size_t n = qbweb_format(json, sizeof json, "{\"lines\":[");
    for (size_t i = 0; i < LINE_COUNT; ++i) {
        line_state s = {};
        if (!state_read(QBWEB_GPIO_LINES[i], &s, f))
            return 0;
        const char* comma = i + 1 < LINE_COUNT ? "," : "";
        if (s.exported) // LINE_JSON_MAX holds the longest
            n += qbweb_format(json + n, sizeof json - n,
                              "{\"line\":%u,\"exported\":true,\"direction\":\"%s\",\"value\":%u}%s",
                              s.line, s.direction, s.value, comma);
        else
            n +=
                qbweb_format(json + n, sizeof json - n,
                             "{\"line\":%u,\"exported\":false,\"direction\":null,\"value\":null}%s",
                             s.line, comma);
    }
    n += qbweb_format(json + n, sizeof json - n, "]}");
    return n;
}

// A change that the parameters ask for.
struct change {
    unsigned int line;
    int value;
};

// Reads "line=N&value=V" (V 0, 1, on or off), or "on" or "off" alone for
// line 0. Returns false with the 400 text in *f.
bool change_parse(const string_reference* pa, change* c, failure* f)
{
    if (pa == nullptr || pa->ref == nullptr || pa->size == 0)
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
            if (!string_digits(v, vn, 6))
                return fail(f, 400, "line must be a decimal number of up to 6 digits");
            c->line = 0;
            for (size_t i = 0; i < vn; ++i)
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

bool line_listed(unsigned int line)
{
    for (unsigned int listed : QBWEB_GPIO_LINES)
        if (listed == line)
            return true;
    return false;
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

int state_send(socket_data* d)
{
    char json[STATE_JSON_MAX];
    failure f = {};
    size_t n = state_json(json, &f);
    if (n == 0)
        return failure_send(d, f, nullptr);
    return qbweb_reply(d, 200, QBWEB_TYPE_JSON, nullptr, json, n);
}

} // namespace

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
    change c = {0, 0};
    if (!change_parse(pa, &c, &f))
        return failure_send(d, f, nullptr);
    if (!line_listed(c.line)) {
        fail(&f, 404, "gpio %u is not one of the lines this server drives", c.line);
        return failure_send(d, f, nullptr);
    }
    if (!line_exported(c.line)) {
        fail(&f, 409, "gpio %u is not exported", c.line);
        return failure_send(d, f, nullptr);
    }
    // The value is written only to a line that is an output now. "out" sets
    // an output to 0 as well, so a line that is one already is left as it
    // is: switching a line that is on to on must not pulse it off.
    char direction[16];
    if (!line_read(c.line, "direction", direction, sizeof direction, &f) ||
        (strcmp(direction, "out") != 0 && !line_write(c.line, "direction", "out", &f)) ||
        !line_write(c.line, "value", c.value != 0 ? "1" : "0", &f))
        return failure_send(d, f, nullptr);
    return state_send(d);
}
