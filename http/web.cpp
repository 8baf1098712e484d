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

constexpr size_t longest_type()
{
    size_t longest = 0;
    for (const type_row& r : TYPES)
        longest = string_length(r.type) > longest ? string_length(r.type) : longest;
    return longest;
}

constexpr char TYPE_NAME[] = "Content-Type: ";
constexpr char NOSNIFF_LINE[] = "X-Content-Type-Options: nosniff\r\n";
constexpr char GZIP_LINE[] = "Content-Encoding: gzip\r\n";
constexpr char VARY_LINE[] = "Vary: Accept-Encoding\r\n";
constexpr char MODIFIED_NAME[] = "Last-Modified: ";
constexpr char CLOSE_LINES[] = "Connection: close\r\n\r\n"; // how every file head ends
constexpr size_t DATE_LENGTH = 29;                          // "Sun, 06 Nov 1994 08:49:37 GMT"

// The longest plain head, then every line the option adds, and the zero.
constexpr size_t FILE_HEAD_MAX = QBWEB_FILE_HEAD_MAX + sizeof TYPE_NAME - 1 + longest_type() + 2 +
                                 sizeof NOSNIFF_LINE - 1 + sizeof GZIP_LINE - 1 + sizeof VARY_LINE -
                                 1 + sizeof MODIFIED_NAME - 1 + DATE_LENGTH + 2 + 1;
static_assert(FILE_HEAD_MAX <= QBWEB_WEB_FILE_HEAD_SIZE, "every file head fits its buffer");
// A part's head: "Partial Content" in place of "OK", and its Content-Range
// line with three numbers of up to 20 digits.
static_assert(FILE_HEAD_MAX + 13 + 21 + 3 * 20 + 2 + 2 <= QBWEB_WEB_FILE_HEAD_SIZE,
              "a part's head fits the buffer too");

// The short names are the first three letters of the whole ones.
constexpr char WEEKDAYS[7][10] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first c from p to end, or end.
const char* char_find(const char* p, const char* end, char c)
{
    const void* at = memchr(p, c, static_cast<size_t>(end - p));
    return at != nullptr ? static_cast<const char*>(at) : end;
}

// Dates are day numbers from 0000-01-01 of the proleptic Gregorian
// calendar, whose years 0 to 9999 are those an HTTP date can write: small
// enough for 32-bit arithmetic, which the boards do without a library call.
constexpr int DAY_OF_1970 = 719528;            // 1970-01-01
constexpr int64_t FIRST_SECOND = -62167219200; // 0000-01-01 00:00:00
constexpr int64_t LAST_SECOND = 253402300799;  // 9999-12-31 23:59:59
constexpr int ERA_DAYS = 146097;               // days in 400 years
constexpr int MARCH_FIRST = 60;                // the day number of 0000-03-01

// The day number of year-month-day (month 1 to 12, year 0 to 9999), by
// 400-year eras from a year that starts on 1 March; one era is added so
// that January and February of the year 0 count from a year of their own.
int day_number(int year, int month, int day)
{
    int y = year + 400 - (month <= 2 ? 1 : 0);
    int era = y / 400;
    int year_of_era = y - era * 400;
    int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * ERA_DAYS + day_of_era - ERA_DAYS + MARCH_FIRST;
}

// The inverse of day_number.
void day_date(int number, int* year, int* month, int* day)
{
    int z = number - MARCH_FIRST + ERA_DAYS;
    int era = z / ERA_DAYS;
    int day_of_era = z - era * ERA_DAYS;
    int year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int m = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * m + 2) / 5 + 1;
    *month = m < 10 ? m + 3 : m - 9;
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0) - 400;
}

bool leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_days(int year, int month)
{
    static const uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : DAYS[month - 1];
}

// Takes n decimal digits at *p (before end) as a number in *value.
bool digits_take(const char** p, const char* end, int n, int* value)
{
    if (end - *p < n)
        return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = (*p)[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *p += n;
    *value = v;
    return true;
}

// Takes one of the count names of the table names, each in a field of
// width bytes, by its first length characters (0: the whole name), exact
// case, and gives its index, or -1. No name is the start of another.
int name_take(const char** p, const char* end, const char* names, size_t width, int count,
              size_t length)
{
    for (int i = 0; i < count; ++i) {
        const char* name = names + static_cast<size_t>(i) * width;
        size_t n = length != 0 ? length : strlen(name);
        if (static_cast<size_t>(end - *p) >= n && memcmp(*p, name, n) == 0) {
            *p += n;
            return i;
        }
    }
    return -1;
}

// The three date forms as patterns: w a weekday's short name, W its whole
// name, m a month's name, d the day in two digits, e the day in two digits
// or a space and one, y the year in two digits, Y in four, h, i and s the
// hour, minute and second; any other character stands for itself.
constexpr const char* DATE_FORMS[] = {
    "w, d m Y h:i:s GMT", // IMF-fixdate
    "W, d-m-y h:i:s GMT", // RFC 850
    "w m e h:i:s Y",      // asctime
};

// The fields of a date as its pattern gives them.
struct date_fields {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// Takes the part that the pattern character f stands for at *p (before
// end) into d; false when the text there is not that.
bool date_field_take(char f, const char** p, const char* end, date_fields* d)
{
    switch (f) {
    case 'w':
    case 'W':
        return name_take(p, end, WEEKDAYS[0], sizeof WEEKDAYS[0], 7, f == 'w' ? 3 : 0) >= 0;
    case 'm':
        d->month = name_take(p, end, MONTHS[0], sizeof MONTHS[0], 12, 3) + 1;
        return d->month > 0;
    case 'e':
        if (*p < end && **p == ' ') {
            ++*p;
            return digits_take(p, end, 1, &d->day);
        }
        return digits_take(p, end, 2, &d->day);
    case 'd':
        return digits_take(p, end, 2, &d->day);
    case 'y':
        if (!digits_take(p, end, 2, &d->year))
            return false;
        d->year += d->year < 70 ? 2000 : 1900;
        return true;
    case 'Y':
        return digits_take(p, end, 4, &d->year);
    case 'h':
        return digits_take(p, end, 2, &d->hour) && d->hour <= 23;
    case 'i':
        return digits_take(p, end, 2, &d->minute) && d->minute <= 59;
    case 's':
        return digits_take(p, end, 2, &d->second) && d->second <= 60;
    default:
        return *p < end && *(*p)++ == f;
    }
}

// Reads the text from p to end as the date of pattern exactly: the seconds
// since 1970 in *when, or false. The weekday is not checked against the
// date; a leap second (60) counts as the next second.
bool date_form_read(const char* p, const char* end, const char* pattern, int64_t* when)
{
    date_fields d = {0, 0, 0, 0, 0, 0};
    for (const char* f = pattern; *f != '\0'; ++f)
        if (!date_field_take(*f, &p, end, &d))
            return false;
    if (p != end || d.day < 1 || d.day > month_days(d.year, d.month))
        return false;
    *when = static_cast<int64_t>(day_number(d.year, d.month, d.day) - DAY_OF_1970) * 86400 +
            d.hour * 3600 + d.minute * 60 + d.second;
    return true;
}

// Two decimal digits of value (0 to 99) at d.
void two_digits(char* d, int value)
{
    d[0] = static_cast<char>('0' + value / 10);
    d[1] = static_cast<char>('0' + value % 10);
}

// True when the parameters from p to end (the part of a member after its
// coding, each after a ';') hold a weight of 0: "q=0", "q=0.", "q=0.0" up
// to three zeros. The first "q=" counts; a weight is any other text up to
// the next ';' and counts as above 0.
bool weight_zero(const char* p, const char* end)
{
    for (p = char_find(p, end, ';'); p < end;) {
        const char* v = p + 1;
        const char* param_end = char_find(v, end, ';');
        p = param_end;
        string_trim(&v, &param_end);
        if (param_end - v < 2 || string_lower(v[0]) != 'q' || v[1] != '=')
            continue;
        v += 2;
        if (param_end - v < 1 || v[0] != '0')
            return false;
        if (param_end - v == 1)
            return true;
        if (v[1] != '.' || param_end - v > 5)
            return false;
        for (const char* z = v + 2; z < param_end; ++z)
            if (*z != '0')
                return false;
        return true;
    }
    return false;
}

// True when the coding from p to end, of any case, is text.
bool coding_is(const char* p, const char* end, const char* text)
{
    return string_is_ignoring_case(p, static_cast<size_t>(end - p), text);
}

// Writes the option's lines for the file m at d + n, then "Connection:
// close" and the empty line, zero-terminated; returns the whole length. The
// body's own lines (its type and encoding) only where it follows (body).
size_t lines_write(char* d, size_t n, const file_meta* m, bool body)
{
    if (body && m->type != nullptr) {
        n += string_write(d + n, TYPE_NAME);
        n += string_write(d + n, m->type);
        n += string_write(d + n, "\r\n");
        n += string_write(d + n, NOSNIFF_LINE);
    }
    if (body && m->gzip)
        n += string_write(d + n, GZIP_LINE);
    if (m->gzip)
        n += string_write(d + n, VARY_LINE);
    char date[DATE_LENGTH + 1];
    if (qbweb_http_date_write(date, m->mtime) == DATE_LENGTH) {
        n += string_write(d + n, MODIFIED_NAME);
        n += string_write(d + n, date);
        n += string_write(d + n, "\r\n");
    }
    n += string_write(d + n, CLOSE_LINES);
    d[n] = '\0';
    return n;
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
    string_reference value = {nullptr, 0};
    if (qbweb_head_field(d, "Accept-Encoding", &value) == 0)
        return 0; // a list over several lines is read from its first
    const char* p = value.ref;
    const char* end = value.ref + value.size;
    // Members are separated by commas: a coding, then parameters after ';'.
    int gzip = -1; // -1 not named, 0 refused (q=0), 1 taken
    int any = -1;  // the same for "*"
    while (p < end) {
        const char* member_end = char_find(p, end, ',');
        const char* coding = p;
        const char* parameters = char_find(p, member_end, ';');
        const char* coding_end = parameters;
        string_trim(&coding, &coding_end);
        int taken = weight_zero(parameters, member_end) ? 0 : 1;
        if (coding_is(coding, coding_end, "gzip") || coding_is(coding, coding_end, "x-gzip"))
            gzip = gzip == 1 ? 1 : taken;
        else if (coding_is(coding, coding_end, "*"))
            any = any == 1 ? 1 : taken;
        p = member_end < end ? member_end + 1 : end;
    }
    if (gzip >= 0)
        return static_cast<unsigned int>(gzip);
    return any == 1 ? 1 : 0;
}

bool qbweb_web_modified_since(const socket_data* d, int64_t* when)
{
    string_reference value = {nullptr, 0};
    if (qbweb_head_field(d, "If-Modified-Since", &value) != 1)
        return false; // none, or more than one date: none counts
    return qbweb_http_date_read(value.ref, value.ref + value.size, when);
}

bool qbweb_http_date_read(const char* p, const char* end, int64_t* when)
{
    string_trim(&p, &end);
    for (const char* form : DATE_FORMS)
        if (date_form_read(p, end, form, when))
            return true;
    return false;
}

size_t qbweb_http_date_write(char* d, int64_t seconds)
{
    if (seconds < FIRST_SECOND || seconds > LAST_SECOND)
        return 0;
    uint64_t from_first = static_cast<uint64_t>(seconds - FIRST_SECOND);
    int number = static_cast<int>(from_first / 86400);
    int clock = static_cast<int>(from_first % 86400);
    int year = 0;
    int month = 0;
    int day = 0;
    day_date(number, &year, &month, &day);
    int weekday = (number + 6) % 7;  // 0000-01-01 was a Saturday
    memcpy(d, WEEKDAYS[weekday], 3); // the short name
    size_t n = 3;
    n += string_write(d + n, ", ");
    two_digits(d + n, day);
    d[n + 2] = ' ';
    n += 3;
    n += string_write(d + n, MONTHS[month - 1]);
    d[n++] = ' ';
    two_digits(d + n, year / 100);
    two_digits(d + n + 2, year % 100);
    n += 4;
    d[n++] = ' ';
    two_digits(d + n, clock / 3600);
    d[n + 2] = ':';
    two_digits(d + n + 3, clock / 60 % 60);
    d[n + 5] = ':';
    two_digits(d + n + 6, clock % 60);
    n += 8;
    n += string_write(d + n, " GMT");
    d[n] = '\0';
    return n;
}

size_t qbweb_web_file_head(char* d, int64_t size, const file_meta* m)
{
    // The plain head, whose last lines are "Connection: close" and the empty
    // line; the option's lines go in front of them.
    size_t n = qbweb_file_head(d, size) - (sizeof CLOSE_LINES - 1);
    return lines_write(d, n, m, true);
}

size_t qbweb_web_not_modified_head(char* d, const file_meta* m)
{
    size_t n = static_cast<size_t>(qbweb_reply_head(d, 304, "Not Modified"));
    return lines_write(d, n, m, false);
}

bool qbweb_web_not_modified(const socket_data* d, const file_meta* m)
{
    if (m->mtime < FIRST_SECOND || m->mtime > LAST_SECOND)
        return false; // no Last-Modified was sent, so none can come back
    int64_t since = 0;
    return qbweb_web_modified_since(d, &since) && m->mtime <= since;
}

namespace {

constexpr char RANGE_UNIT[] = "bytes=";
// The most digits of a byte position: 18 stay below 2^63.
constexpr int POSITION_DIGITS_MAX = 18;

// Takes the decimal digits at *p (before end) as a byte position in *value;
// false when there are none or too many.
bool position_take(const char** p, const char* end, int64_t* value)
{
    int64_t v = 0;
    int n = 0;
    for (; *p < end && **p >= '0' && **p <= '9'; ++*p, ++n) {
        if (n == POSITION_DIGITS_MAX)
            return false;
        v = v * 10 + (**p - '0');
    }
    *value = v;
    return n > 0;
}

// True when the If-Range field, if there is one, lets the range apply: it
// is the file's own Last-Modified date.
bool range_applies(const socket_data* d, const file_meta* m)
{
    string_reference value = {nullptr, 0};
    unsigned int fields = qbweb_head_field(d, "If-Range", &value);
    if (fields == 0)
        return true;
    int64_t when = 0;
    return fields == 1 && m->mtime >= FIRST_SECOND && m->mtime <= LAST_SECOND &&
           qbweb_http_date_read(value.ref, value.ref + value.size, &when) && when == m->mtime;
}

// Writes "Content-Range: bytes " at d and returns its length.
size_t content_range_start(char* d) { return string_write(d, "Content-Range: bytes "); }

} // namespace

qbweb_web_range_kind qbweb_web_range(const socket_data* d, int64_t size, const file_meta* m,
                                     int64_t* first, int64_t* last)
{
    string_reference value = {nullptr, 0};
    if (qbweb_head_field(d, "Range", &value) != 1)
        return QBWEB_RANGE_WHOLE;
    const char* p = value.ref;
    const char* end = value.ref + value.size;
    string_trim(&p, &end);
    constexpr size_t UNIT_LENGTH = sizeof RANGE_UNIT - 1;
    if (static_cast<size_t>(end - p) <= UNIT_LENGTH ||
        !string_is_ignoring_case(p, UNIT_LENGTH, RANGE_UNIT))
        return QBWEB_RANGE_WHOLE;
    p += UNIT_LENGTH;
    int64_t a = 0;
    int64_t b = size - 1;
    if (*p == '-') { // the last N bytes
        ++p;
        if (!position_take(&p, end, &b) || p != end)
            return QBWEB_RANGE_WHOLE;
        if (b == 0 || size == 0)
            return range_applies(d, m) ? QBWEB_RANGE_UNSATISFIABLE : QBWEB_RANGE_WHOLE;
        a = b < size ? size - b : 0;
        b = size - 1;
    } else {
        if (!position_take(&p, end, &a) || p == end || *p++ != '-')
            return QBWEB_RANGE_WHOLE;
        int64_t given = 0;
        if (p != end) {
            if (!position_take(&p, end, &given) || p != end || given < a)
                return QBWEB_RANGE_WHOLE; // a list, or no range at all
            b = given < size ? given : size - 1;
        }
    }
    if (!range_applies(d, m))
        return QBWEB_RANGE_WHOLE;
    if (a >= size)
        return QBWEB_RANGE_UNSATISFIABLE;
    *first = a;
    *last = b;
    return QBWEB_RANGE_PART;
}

size_t qbweb_web_part_head(char* d, int64_t first, int64_t last, int64_t size, const file_meta* m)
{
    size_t n = static_cast<size_t>(qbweb_reply_head(d, 206, "Partial Content"));
    n += string_write(d + n, "Content-Length: ");
    n += string_write_decimal(d + n, last - first + 1);
    n += string_write(d + n, "\r\n");
    n += content_range_start(d + n);
    n += string_write_decimal(d + n, first);
    d[n++] = '-';
    n += string_write_decimal(d + n, last);
    d[n++] = '/';
    n += string_write_decimal(d + n, size);
    n += string_write(d + n, "\r\n");
    return lines_write(d, n, m, true);
}

size_t qbweb_web_unsatisfiable_head(char* d, int64_t size, const file_meta* m)
{
    size_t n = static_cast<size_t>(qbweb_reply_head(d, 416, "Range Not Satisfiable"));
    n += content_range_start(d + n);
    d[n++] = '*';
    d[n++] = '/';
    n += string_write_decimal(d + n, size);
    n += string_write(d + n, "\r\nContent-Length: 0\r\n");
    return lines_write(d, n, m, false);
}

size_t qbweb_web_redirect_head(char* d, const char* target, size_t length)
{
    size_t n = static_cast<size_t>(qbweb_reply_head(d, 301, "Moved Permanently"));
    n += string_write(d + n, "Location: ");
    memcpy(d + n, target, length);
    n += length;
    n += string_write(d + n, "/\r\nContent-Length: 0\r\n");
    n += string_write(d + n, CLOSE_LINES);
    d[n] = '\0';
    return n;
}
