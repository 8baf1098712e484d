// web.cpp - what the web interface build option adds to file replies: the
// Content-Type of a name, the Accept-Encoding and If-Modified-Since fields,
// HTTP dates, and the reply heads that carry them. Dates are plain
// arithmetic on seconds since 1970 in UTC: no locale, no time zone files,
// nothing the board may lack.
#include "http/http.h"

#include <cstring>

namespace {

struct type_row {
    const char* extension; // lower case, without the dot
    const char* type;
};

// Text types are declared UTF-8, as a bundle built by today's tools is.
constexpr type_row TYPES[] = {
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
};

constexpr size_t text_length(const char* t)
{
    size_t n = 0;
    while (t[n] != '\0')
        ++n;
    return n;
}

constexpr size_t longest_type()
{
    size_t longest = 0;
    for (const type_row& r : TYPES)
        longest = text_length(r.type) > longest ? text_length(r.type) : longest;
    return longest;
}

constexpr char TYPE_NAME[] = "Content-Type: ";
constexpr char NOSNIFF_LINE[] = "X-Content-Type-Options: nosniff\r\n";
constexpr char GZIP_LINES[] = "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
constexpr char VARY_LINE[] = "Vary: Accept-Encoding\r\n";
constexpr char MODIFIED_NAME[] = "Last-Modified: ";
constexpr char CLOSE_LINES[] = "Connection: close\r\n\r\n"; // how every file head ends
constexpr size_t DATE_LENGTH = 29;                          // "Sun, 06 Nov 1994 08:49:37 GMT"

// The plain head with the longest length (20 characters), then every line
// the option adds, and the zero.
constexpr size_t FILE_HEAD_MAX = 62 + 20 + 2 + sizeof TYPE_NAME - 1 + longest_type() + 2 +
                                 sizeof NOSNIFF_LINE - 1 + sizeof GZIP_LINES - 1 +
                                 sizeof MODIFIED_NAME - 1 + DATE_LENGTH + 2 +
                                 sizeof CLOSE_LINES - 1 + 1;
static_assert(FILE_HEAD_MAX <= QBWEB_WEB_FILE_HEAD_SIZE, "every file head fits its buffer");

constexpr char WEEKDAYS[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char WEEKDAYS_LONG[7][10] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The value of the header line that starts with "\r\n" and name (with its
// colon): from behind the colon to the line's CR, spaces and tabs at both
// ends left out. False when the head text holds no such line.
bool field_value(const socket_data* d, const char* name, size_t name_length, const char** value,
                 const char** value_end)
{
    const char* end = d->head + qbweb_head_length(d);
    // Only the head: content that came with it is no header line.
    const char* blank = string_find(d->head, end, "\r\n\r\n", 4);
    if (blank != nullptr)
        end = blank + 2;
    const char* p = string_find(d->head, end, name, name_length);
    if (p == nullptr)
        return false;
    p += name_length;
    const char* line_end = string_find(p, end, "\r\n", 2);
    if (line_end == nullptr)
        line_end = end;
    while (p < line_end && is_space(*p))
        ++p;
    while (line_end > p && is_space(line_end[-1]))
        --line_end;
    *value = p;
    *value_end = line_end;
    return true;
}

// Days from 1970-01-01 to the date year-month-day (month 1 to 12) of the
// proleptic Gregorian calendar, by whole 400-year eras.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The inverse of days_from_civil.
void civil_from_days(int64_t days, int64_t* year, int* month, int* day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t m = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * m + 2) / 5 + 1);
    *month = static_cast<int>(m < 10 ? m + 3 : m - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

bool leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_days(int64_t year, int month)
{
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : DAYS[month - 1];
}

// A cursor over the date text: every reader moves p on past what it took,
// or gives false.
struct cursor {
    const char* p;
    const char* end;
};

bool take_text(cursor* c, const char* text)
{
    size_t n = strlen(text);
    if (static_cast<size_t>(c->end - c->p) < n || memcmp(c->p, text, n) != 0)
        return false;
    c->p += n;
    return true;
}

// Exactly n decimal digits.
bool take_digits(cursor* c, int n, int64_t* value)
{
    if (c->end - c->p < n)
        return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        char ch = c->p[i];
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    c->p += n;
    *value = v;
    return true;
}

// One of count names of the table, exact case as the date forms write
// them (no name in a table is the start of another).
template <size_t N>
bool take_name(cursor* c, const char (*names)[N], int count, int* index)
{
    for (int i = 0; i < count; ++i)
        if (take_text(c, names[i])) {
            *index = i;
            return true;
        }
    return false;
}

// "HH:MM:SS"; a leap second (60) is let through and counts as the next.
bool take_clock(cursor* c, int64_t* seconds)
{
    int64_t h = 0;
    int64_t m = 0;
    int64_t s = 0;
    if (!take_digits(c, 2, &h) || !take_text(c, ":") || !take_digits(c, 2, &m) ||
        !take_text(c, ":") || !take_digits(c, 2, &s))
        return false;
    if (h > 23 || m > 59 || s > 60)
        return false;
    *seconds = h * 3600 + m * 60 + s;
    return true;
}

bool date_make(int64_t year, int month, int64_t day, int64_t clock, int64_t* when)
{
    if (day < 1 || day > month_days(year, month))
        return false;
    *when = days_from_civil(year, month, day) * 86400 + clock;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool fixdate_read(cursor c, int64_t* when)
{
    int weekday = 0;
    int month = 0;
    int64_t day = 0;
    int64_t year = 0;
    int64_t clock = 0;
    if (!take_name(&c, WEEKDAYS, 7, &weekday) || !take_text(&c, ", ") ||
        !take_digits(&c, 2, &day) || !take_text(&c, " ") || !take_name(&c, MONTHS, 12, &month) ||
        !take_text(&c, " ") || !take_digits(&c, 4, &year) || !take_text(&c, " ") ||
        !take_clock(&c, &clock) || !take_text(&c, " GMT") || c.p != c.end)
        return false;
    return date_make(year, month + 1, day, clock, when);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850_read(cursor c, int64_t* when)
{
    int weekday = 0;
    int month = 0;
    int64_t day = 0;
    int64_t year = 0;
    int64_t clock = 0;
    if (!take_name(&c, WEEKDAYS_LONG, 7, &weekday) || !take_text(&c, ", ") ||
        !take_digits(&c, 2, &day) || !take_text(&c, "-") || !take_name(&c, MONTHS, 12, &month) ||
        !take_text(&c, "-") || !take_digits(&c, 2, &year) || !take_text(&c, " ") ||
        !take_clock(&c, &clock) || !take_text(&c, " GMT") || c.p != c.end)
        return false;
    year += year < 70 ? 2000 : 1900;
    return date_make(year, month + 1, day, clock, when);
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a space and one.
bool asctime_read(cursor c, int64_t* when)
{
    int weekday = 0;
    int month = 0;
    int64_t day = 0;
    int64_t year = 0;
    int64_t clock = 0;
    if (!take_name(&c, WEEKDAYS, 7, &weekday) || !take_text(&c, " ") ||
        !take_name(&c, MONTHS, 12, &month) || !take_text(&c, " "))
        return false;
    if (c.p < c.end && *c.p == ' ') {
        ++c.p;
        if (!take_digits(&c, 1, &day))
            return false;
    } else if (!take_digits(&c, 2, &day)) {
        return false;
    }
    if (!take_text(&c, " ") || !take_clock(&c, &clock) || !take_text(&c, " ") ||
        !take_digits(&c, 4, &year) || c.p != c.end)
        return false;
    return date_make(year, month + 1, day, clock, when);
}

// Two decimal digits of value (0 to 99) at d.
void two_digits(char* d, int value)
{
    d[0] = static_cast<char>('0' + value / 10);
    d[1] = static_cast<char>('0' + value % 10);
}

size_t text_put(char* d, const char* text, size_t length)
{
    memcpy(d, text, length);
    return length;
}

// True when the q parameter in the text from p to end (the part of a
// member after its coding) is 0: "q=0", "q=0.", "q=0.0" up to three zeros.
bool weight_zero(const char* p, const char* end)
{
    while (p < end) {
        const char* semicolon = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (semicolon == nullptr)
            return false;
        p = semicolon + 1;
        while (p < end && is_space(*p))
            ++p;
        if (end - p >= 2 && lower(p[0]) == 'q' && p[1] == '=') {
            const char* v = p + 2;
            const char* v_end = v;
            while (v_end < end && *v_end != ';' && !is_space(*v_end))
                ++v_end;
            if (v_end - v < 1 || v[0] != '0')
                return false;
            if (v_end - v == 1)
                return true;
            if (v[1] != '.' || v_end - v > 5)
                return false;
            for (const char* z = v + 2; z < v_end; ++z)
                if (*z != '0')
                    return false;
            return true;
        }
    }
    return false;
}

// True when the coding from p to end, of any case, is text.
bool coding_is(const char* p, const char* end, const char* text)
{
    size_t n = strlen(text);
    if (static_cast<size_t>(end - p) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != text[i])
            return false;
    return true;
}

} // namespace

const char* qbweb_web_type(const char* name, size_t length)
{
    const char* dot = nullptr;
    for (size_t i = length; i > 0; --i) {
        char c = name[i - 1];
        if (c == '/')
            break;
        if (c == '.') {
            dot = name + i - 1;
            break;
        }
    }
    if (dot == nullptr)
        return nullptr;
    const char* extension = dot + 1;
    size_t extension_length = static_cast<size_t>(name + length - extension);
    for (const type_row& r : TYPES)
        if (coding_is(extension, extension + extension_length, r.extension))
            return r.type;
    return nullptr;
}

unsigned int qbweb_web_gzip(const socket_data* d)
{
    static const char NAME[] = "\r\nAccept-Encoding:";
    const char* p = nullptr;
    const char* end = nullptr;
    if (!field_value(d, NAME, sizeof NAME - 1, &p, &end))
        return 0;
    // Members are separated by commas: a coding, then parameters after ';'.
    int gzip = -1; // -1 not named, 0 refused (q=0), 1 taken
    int any = -1;  // the same for "*"
    while (p < end) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* member_end = comma != nullptr ? comma : end;
        const char* coding = p;
        while (coding < member_end && is_space(*coding))
            ++coding;
        const char* coding_end = coding;
        while (coding_end < member_end && *coding_end != ';' && !is_space(*coding_end))
            ++coding_end;
        int taken = weight_zero(coding_end, member_end) ? 0 : 1;
        if (coding_is(coding, coding_end, "gzip") || coding_is(coding, coding_end, "x-gzip"))
            gzip = gzip == 1 ? 1 : taken;
        else if (coding_is(coding, coding_end, "*"))
            any = any == 1 ? 1 : taken;
        p = comma != nullptr ? comma + 1 : end;
    }
    if (gzip >= 0)
        return static_cast<unsigned int>(gzip);
    return any == 1 ? 1 : 0;
}

bool qbweb_web_modified_since(const socket_data* d, int64_t* when)
{
    static const char NAME[] = "\r\nIf-Modified-Since:";
    const char* p = nullptr;
    const char* end = nullptr;
    if (!field_value(d, NAME, sizeof NAME - 1, &p, &end))
        return false;
    return qbweb_http_date_read(p, end, when);
}

bool qbweb_http_date_read(const char* p, const char* end, int64_t* when)
{
    while (p < end && is_space(*p))
        ++p;
    while (end > p && is_space(end[-1]))
        --end;
    cursor c = {p, end};
    return fixdate_read(c, when) || rfc850_read(c, when) || asctime_read(c, when);
}

size_t qbweb_http_date_write(char* d, int64_t seconds)
{
    // Floor division, so that a time before 1970 falls on its own day.
    int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    int64_t clock = seconds - days * 86400;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, &year, &month, &day);
    if (year < 0 || year > 9999)
        return 0;
    int64_t weekday = (days % 7 + 11) % 7; // 1970-01-01 was a Thursday
    size_t n = text_put(d, WEEKDAYS[weekday], 3);
    n += text_put(d + n, ", ", 2);
    two_digits(d + n, day);
    d[n + 2] = ' ';
    n += 3;
    n += text_put(d + n, MONTHS[month - 1], 3);
    d[n++] = ' ';
    two_digits(d + n, static_cast<int>(year / 100));
    two_digits(d + n + 2, static_cast<int>(year % 100));
    n += 4;
    d[n++] = ' ';
    two_digits(d + n, static_cast<int>(clock / 3600));
    d[n + 2] = ':';
    two_digits(d + n + 3, static_cast<int>(clock / 60 % 60));
    d[n + 5] = ':';
    two_digits(d + n + 6, static_cast<int>(clock % 60));
    n += 8;
    n += text_put(d + n, " GMT", 5) - 1; // with its zero
    return n;
}

size_t qbweb_web_file_head(char* d, int64_t size, const file_meta* m)
{
    // The plain head, whose last lines are "Connection: close" and the empty
    // line; the option's lines go in front of them.
    size_t n = qbweb_file_head(d, size) - (sizeof CLOSE_LINES - 1);
    if (m->type != nullptr) {
        n += text_put(d + n, TYPE_NAME, sizeof TYPE_NAME - 1);
        n += text_put(d + n, m->type, strlen(m->type));
        n += text_put(d + n, "\r\n", 2);
        n += text_put(d + n, NOSNIFF_LINE, sizeof NOSNIFF_LINE - 1);
    }
    if (m->gzip)
        n += text_put(d + n, GZIP_LINES, sizeof GZIP_LINES - 1);
    char date[DATE_LENGTH + 1];
    if (qbweb_http_date_write(date, m->mtime) == DATE_LENGTH) {
        n += text_put(d + n, MODIFIED_NAME, sizeof MODIFIED_NAME - 1);
        n += text_put(d + n, date, DATE_LENGTH);
        n += text_put(d + n, "\r\n", 2);
    }
    n += text_put(d + n, CLOSE_LINES, sizeof CLOSE_LINES); // with its zero
    return n - 1;
}

size_t qbweb_web_not_modified_head(char* d, const file_meta* m)
{
    size_t n = static_cast<size_t>(qbweb_reply_head(d, 304, "Not Modified"));
    char date[DATE_LENGTH + 1];
    if (qbweb_http_date_write(date, m->mtime) == DATE_LENGTH) {
        n += text_put(d + n, MODIFIED_NAME, sizeof MODIFIED_NAME - 1);
        n += text_put(d + n, date, DATE_LENGTH);
        n += text_put(d + n, "\r\n", 2);
    }
    if (m->gzip)
        n += text_put(d + n, VARY_LINE, sizeof VARY_LINE - 1);
    n += text_put(d + n, CLOSE_LINES, sizeof CLOSE_LINES); // with its zero
    return n - 1;
}

bool qbweb_web_not_modified(const socket_data* d, const file_meta* m)
{
    char date[DATE_LENGTH + 1];
    if (qbweb_http_date_write(date, m->mtime) != DATE_LENGTH)
        return false; // no Last-Modified was sent, so none can come back
    int64_t since = 0;
    return qbweb_web_modified_since(d, &since) && m->mtime <= since;
}
