// What the web interface option adds to file replies, piece by piece: the
// type of a name, the Accept-Encoding and If-Modified-Since readers, HTTP
// dates both ways, and the heads. These pieces are compiled in both
// variants, so they run in both; the real binary with the option is driven
// by tests/e2e/web_files.py.
#include "http_test_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qbweb_test::record_ptr;
using qbweb_test::record_with;

// The request line that cases put in front of their fields. It ends in CRLF, so a field can follow
// directly, and the case itself supplies the empty line that ends the head: LINE + "\r\n" is a
// complete head without fields.
const std::string LINE = "GET /a.css HTTP/1.1\r\n";

TEST(WebType, ByExtensionOfTheLastSegment)
{
    struct {
        const char* name;
        const char* type; // null: none
    } const cases[] = {
        {"/www/index.html", "text/html; charset=utf-8"},
        {"/www/a.css", "text/css; charset=utf-8"},
        {"/www/app.js", "text/javascript; charset=utf-8"},
        {"/www/app.mjs", "text/javascript; charset=utf-8"},
        {"/www/data.json", "application/json"},
        {"/www/icon.svg", "image/svg+xml"},
        {"/www/p.png", "image/png"},
        {"/www/p.jpeg", "image/jpeg"},
        {"/www/p.jpg", "image/jpeg"},
        {"/www/p.gif", "image/gif"},
        {"/www/favicon.ico", "image/x-icon"},
        {"/www/p.webp", "image/webp"},
        {"/www/m.wasm", "application/wasm"},
        {"/www/f.woff2", "font/woff2"},
        {"/www/readme.txt", "text/plain; charset=utf-8"},
        {"/www/INDEX.HTML", "text/html; charset=utf-8"},
        {"/www/Icon.SvG", "image/svg+xml"},
        {"/www/a.min.css", "text/css; charset=utf-8"},
        {"/www/.css", "text/css; charset=utf-8"},
        {"/www/a.css.gz", nullptr},
        {"/www/f.woff", nullptr},
        {"/www/a.htm", nullptr},
        {"/www/a.html5", nullptr},
        {"/www/a.", nullptr},
        {"/www/Makefile", nullptr},
        {"/www.css/file", nullptr},
        {"/www/index.html?x=1", nullptr},
        {"/www/dir/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized copy: a read past the name shows under the sanitizers.
        std::unique_ptr<char[]> copy(new char[strlen(c.name) + 1]);
        memcpy(copy.get(), c.name, strlen(c.name));
        // The length goes in as an argument because the copy above carries no terminator; the
        // function has to stop by count.
        const char* type = qbweb_web_type(copy.get(), strlen(c.name));
        // The null case needs its own branch, as it means that no type is known. EXPECT_STREQ
        // compares the text and not the pointers, and a null result where a type is expected is
        // reported as a failure.
        if (c.type == nullptr)
            EXPECT_EQ(nullptr, type);
        else
            EXPECT_STREQ(c.type, type);
    }
}

// The result is 1 if a gzip reply is acceptable and 0 if not. A weight refuses only when it is a
// well-formed zero with at most three decimals: q=0 and q=0.000 refuse, while q=0.0000 and "q=0 x"
// are no weights and leave gzip taken. An explicit gzip member outranks the star, so "gzip;q=0, *"
// gives 0, but one accepting gzip member is enough, so "gzip;q=0, gzip" gives 1. Of two field
// lines only the first is read.
TEST(WebGzip, AcceptEncodingMembers)
{
    // In the case with content after the head, the 25 bytes are CRLF, the 21 characters of the
    // field and CRLF again. The content opens with CRLF so that the name stands at the start of a
    // line there too; a search that ran on past the empty line would find it and give 1.
    struct {
        const char* what;
        std::string head;
        unsigned int expected;
    } const cases[] = {
        {"no field", LINE + "Host: h\r\n\r\n", 0},
        {"gzip alone", LINE + "Accept-Encoding: gzip\r\n\r\n", 1},
        {"no space", LINE + "Accept-Encoding:gzip\r\n\r\n", 1},
        {"among others", LINE + "Accept-Encoding: br, gzip, deflate\r\n\r\n", 1},
        {"a browser's", LINE + "Accept-Encoding: gzip, deflate, br, zstd\r\n\r\n", 1},
        {"with a weight", LINE + "Accept-Encoding: deflate, gzip;q=0.5\r\n\r\n", 1},
        {"spaces round the weight", LINE + "Accept-Encoding: gzip ; q=1.0\r\n\r\n", 1},
        {"coding in capitals", LINE + "Accept-Encoding: GZIP\r\n\r\n", 1},
        {"x-gzip", LINE + "Accept-Encoding: x-gzip\r\n\r\n", 1},
        {"identity only", LINE + "Accept-Encoding: identity\r\n\r\n", 0},
        {"empty value", LINE + "Accept-Encoding: \r\n\r\n", 0},
        {"refused by q=0", LINE + "Accept-Encoding: gzip;q=0\r\n\r\n", 0},
        {"refused by q=0.000", LINE + "Accept-Encoding: br, gzip;q=0.000\r\n\r\n", 0},
        {"Q=0 in capitals", LINE + "Accept-Encoding: gzip;Q=0\r\n\r\n", 0},
        {"q=0.001 is no refusal", LINE + "Accept-Encoding: gzip;q=0.001\r\n\r\n", 1},
        {"another parameter first", LINE + "Accept-Encoding: gzip;x=1;q=0\r\n\r\n", 0},
        {"a longer coding name", LINE + "Accept-Encoding: gzipx, xgzip\r\n\r\n", 0},
        {"a coding of two words", LINE + "Accept-Encoding: gzip x\r\n\r\n", 0},
        {"space after the semicolon", LINE + "Accept-Encoding: gzip; q=0\r\n\r\n", 0},
        {"a weight that is no number", LINE + "Accept-Encoding: gzip;q=0 x\r\n\r\n", 1},
        {"a weight of 0.0000", LINE + "Accept-Encoding: gzip;q=0.0000\r\n\r\n", 1},
        {"any coding", LINE + "Accept-Encoding: *\r\n\r\n", 1},
        {"any coding refused", LINE + "Accept-Encoding: *;q=0\r\n\r\n", 0},
        {"gzip refused, the rest taken", LINE + "Accept-Encoding: gzip;q=0, *\r\n\r\n", 0},
        {"gzip named once taken", LINE + "Accept-Encoding: gzip;q=0, gzip\r\n\r\n", 1},
        {"name in lower case", LINE + "accept-encoding: gzip\r\n\r\n", 1},
        {"the first of two lines", LINE + "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n",
         0},
        {"inside a longer name", LINE + "X-Accept-Encoding: gzip\r\n\r\n", 0},
        {"space before the colon", LINE + "Accept-Encoding : gzip\r\n\r\n", 0},
        {"only in the target", "GET /Accept-Encoding:gzip HTTP/1.1\r\n\r\n", 0},
        {"only in content after the head",
         LINE + "Content-Length: 25\r\n\r\n\r\nAccept-Encoding: gzip\r\n", 0},
        {"the value stops at its line", LINE + "Accept-Encoding: identity\r\nX: gzip\r\n\r\n", 0},
        {"a line cut short is none", LINE + "Accept-Encoding: gzip", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(c.head);
        ASSERT_NE(nullptr, d);
        // The whole array is kept, with its length given, so that a null byte does not end the
        // copy. A reader that put a terminator behind a value, or changed the case of a name in
        // place, would differ from this afterwards.
        std::string before(d->head, sizeof d->head);
        EXPECT_EQ(c.expected, qbweb_web_gzip(d.get()));
        EXPECT_EQ(before, std::string(d->head, sizeof d->head)) << "head changed";
    }
}

// Seconds since 1970 of a UTC date, by the C library's own reckoning.
int64_t utc(int year, int month, int day, int h, int m, int s)
{
    // struct tm counts years from 1900 and months from 0, hence the two subtractions below:
    // November 1994 becomes 94 and 10. timegm takes the fields as UTC, where mktime would apply
    // the time zone of the machine and shift the expected values.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t));
}

// A date must match one of the forms to the letter, including the case of names, the number of
// digits and the spaces; only blanks around the whole are let through. Two-digit years split at
// 70: 01-Jan-70 is 1970 and 31-Dec-69 is 2069. Days are checked against the month and the leap
// rules, so 29 February is good in 2000 and refused in 1900. Second 60 is accepted, 61 is not.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse)
{
    const int64_t example = utc(1994, 11, 6, 8, 49, 37);
    // Success has a column of its own because no value of the time can stand for failure: -1 is a
    // valid result, the last second of 1969.
    struct {
        const char* text;
        bool ok;
        int64_t when;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, example},
        {"  Sun, 06 Nov 1994 08:49:37 GMT \t", true, example},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, example},
        {"Sun Nov  6 08:49:37 1994", true, example},
        {"Sun Nov 16 08:49:37 1994", true, utc(1994, 11, 16, 8, 49, 37)},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
        {"Tue, 29 Feb 2000 12:00:00 GMT", true, utc(2000, 2, 29, 12, 0, 0)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", true, int64_t{253402300799}}, // beyond a 32-bit time_t
        {"Tue, 19 Jan 2038 03:14:08 GMT", true, int64_t{2147483648}},
        {"Wednesday, 01-Jan-70 00:00:00 GMT", true, 0},
        {"Thursday, 31-Dec-69 00:00:00 GMT", true, int64_t{3155673600}}, // 2069-12-31
        // The weekday is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", true, example},
        // A leap second counts as the second after.
        {"Sat, 31 Dec 2016 23:59:60 GMT", true, utc(2017, 1, 1, 0, 0, 0)},
        {"", false, 0},
        {"yesterday", false, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 gmt", false, 0},
        {"sun, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun,  6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {"Sun 06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:61 GMT", false, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 29 Feb 1900 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=12", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 G", false, 0},
        {"Sun, 06 Nov 1994 +8:49:37 GMT", false, 0},
        {"Sun, 06-Nov-94 08:49:37 GMT", false, 0},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
        {"Sun Nov 6 08:49:37 1994", false, 0},
        {"Sun Nov  6 08:49:37 1994 GMT", false, 0},
        {"Sun Nov 06 08:49:37 94", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string copy(c.text); // exactly sized: a read past it shows
        std::unique_ptr<char[]> text(new char[copy.size() + 1]);
        memcpy(text.get(), copy.data(), copy.size());
        // A start value that no case expects, so a read that reports success without storing a
        // time fails the comparison below.
        int64_t when = 12345;
        bool ok = qbweb_http_date_read(text.get(), text.get() + copy.size(), &when);
        EXPECT_EQ(c.ok, ok);
        // After a refusal the stored time is not looked at, so these cases promise nothing about
        // what it holds then.
        if (c.ok) {
            EXPECT_EQ(c.when, when);
        }
    }
}

// Each time is written by the code under test, compared with a text built from gmtime_r, and read
// back to the same number. The reader is thus checked against the writer, and the writer against
// the C library.
TEST(HttpDate, WritesWhatTheCLibraryFormats)
{
    // Every form of date: both sides of 1970 and of the 32-bit end, leap
    // days, century and 400-year leap rules, the ends of the range.
    // Every day from 1900 to 2200 at some second of it, and the first
    // second of every 97th day across the whole range.
    std::vector<int64_t> times;
    // Day numbers count from 1970-01-01: -25567 is 1900-01-01, and 84006, which is left out, is
    // 2200-01-01. The factor 7919 moves the time of day on from one day to the next: day 1 gives
    // 86400 + 7919 = 94319, which is 02:11:59 on 2 January 1970.
    for (int64_t day = -25567; day < 84006; ++day)
        times.push_back(day * 86400 + (day * 7919) % 86400);
    // -719528 is 0000-01-01 and 2932897 is 10000-01-01, the first day that can no longer be
    // written. A step of 97 is 13 weeks and 6 days, so the weekday changes at every step as well.
    for (int64_t day = -719528; day < 2932897; day += 97)
        times.push_back(day * 86400);
    // The two values in 2100 lie 5097600 seconds apart, which is 59 days or 31 + 28: that year has
    // no 29 February. 951868799 is the last second of 2000-02-29.
    const int64_t edges[] = {0,
                             -1,
                             1,
                             59,
                             86399,
                             86400,
                             784111777,
                             951782400, // 2000-02-29
                             951868799,
                             2147483647,
                             2147483648,
                             4102444800,   // 2100-01-01
                             4107542400,   // 2100-03-01
                             -2208988800,  // 1900-01-01
                             -62167219200, // 0000-01-01
                             253402300799, // 9999-12-31 23:59:59
                             utc(2026, 12, 22, 8, 0, 0)};
    times.insert(times.end(), std::begin(edges), std::end(edges));
    for (int64_t t : times) {
        time_t tt = static_cast<time_t>(t);
        // The value must survive the trip through time_t: 2147483648 would come back changed from
        // a 32-bit one, and gmtime_r would then describe some other time.
        if (static_cast<int64_t>(tt) != t)
            continue; // a 32-bit time_t on this target cannot check it
        struct tm parts = {};
        ASSERT_NE(nullptr, gmtime_r(&tt, &parts)) << t;
        // The names from strftime, the numbers written out (%Y pads no
        // year below 1000 to four digits).
        char weekday[8];
        char month[8];
        // strftime returns the length without the terminator. The names are the English
        // three-letter ones only in the "C" locale, in which a program starts; a setlocale call in
        // the test program could break this.
        ASSERT_EQ(3u, strftime(weekday, sizeof weekday, "%a", &parts));
        ASSERT_EQ(3u, strftime(month, sizeof month, "%b", &parts));
        char want[64];
        snprintf(want, sizeof want, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, parts.tm_mday,
                 month, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
        char got[40];
        // The filling shows whether the writer ends its text itself: without a terminator the
        // string built from got would run on into the x bytes.
        memset(got, 'x', sizeof got);
        // 29 is the length of a date such as "Sun, 06 Nov 1994 08:49:37 GMT", with the terminator
        // not counted. These checks are ASSERT and not EXPECT, so that one mistake does not report
        // itself for more than a hundred thousand times.
        ASSERT_EQ(29u, qbweb_http_date_write(got, t)) << t;
        ASSERT_EQ(std::string(want), std::string(got)) << t;
        int64_t back = 0;
        ASSERT_TRUE(qbweb_http_date_read(got, got + 29, &back)) << t;
        ASSERT_EQ(t, back);
    }
    char untouched[40];
    memset(untouched, 'x', sizeof untouched);
    // The first two values lie one second outside either end of the range. The two extremes of
    // int64_t also need the range to be checked before any arithmetic that could overflow.
    EXPECT_EQ(0u, qbweb_http_date_write(untouched, -62167219201)); // year -1
    EXPECT_EQ(0u, qbweb_http_date_write(untouched, 253402300800)); // year 10000
    EXPECT_EQ(0u, qbweb_http_date_write(untouched, INT64_MAX));
    EXPECT_EQ(0u, qbweb_http_date_write(untouched, INT64_MIN));
    // A refused time must leave the buffer as it was, without even a terminator, so a caller has
    // to go by the returned 0 and not by the text.
    EXPECT_EQ(std::string(sizeof untouched, 'x'), std::string(untouched, sizeof untouched));
}

// The file counts as unchanged when its time is not later than the date in the field: for
// 08:49:37, a field of :37 or :38 gives true and :36 gives false. Whatever cannot be read as one
// date gives false, which means a full reply. A repeated field is refused even if both lines are
// the same, unlike Accept-Encoding, where the first line counts.
TEST(WebModifiedSince, FieldAndComparison)
{
    const int64_t mtime = utc(1994, 11, 6, 8, 49, 37);
    struct {
        const char* what;
        std::string head;
        bool not_modified;
    } const cases[] = {
        {"no field", LINE + "\r\n", false},
        {"the same time", LINE + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", true},
        {"later", LINE + "If-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT\r\n\r\n", true},
        {"much later", LINE + "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n\r\n", true},
        {"earlier", LINE + "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n\r\n", false},
        {"obsolete form", LINE + "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n", true},
        {"asctime form", LINE + "If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n\r\n", true},
        {"malformed", LINE + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37\r\n\r\n", false},
        {"empty", LINE + "If-Modified-Since:\r\n\r\n", false},
        {"no space", LINE + "If-Modified-Since:Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", true},
        {"name in lower case", LINE + "if-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         true},
        {"inside a longer name",
         LINE + "X-If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", false},
        {"only in content",
         LINE + "Content-Length: 50\r\n\r\n\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
         false},
        {"two dates",
         LINE + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nIf-Modified-Since: Sun, 06 "
                "Nov 1994 08:49:37 GMT\r\n\r\n",
         false},
        {"junk and a date",
         LINE + "If-Modified-Since: junk\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"
                "\r\n\r\n",
         false},
    };
    // The members are, in order, the content type (null for none), whether the file is a
    // gzip-compressed copy, and its modification time in seconds since 1970. Only the time matters
    // to this comparison.
    const file_meta m = {nullptr, false, mtime};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(c.head);
        ASSERT_NE(nullptr, d);
        std::string before(d->head, sizeof d->head);
        EXPECT_EQ(c.not_modified, qbweb_web_not_modified(d.get(), &m));
        EXPECT_EQ(before, std::string(d->head, sizeof d->head)) << "head changed";
    }
    // A file whose time has no HTTP date sends no Last-Modified, so nothing
    // can be compared with it.
    record_ptr d = record_with(LINE + "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n\r\n");
    // This is the first second of the year 10000, one past the last that qbweb_http_date_write
    // accepts.
    const file_meta far = {nullptr, false, int64_t{253402300800}};
    EXPECT_FALSE(qbweb_web_not_modified(d.get(), &far));
}

// The order of lines is fixed: type, nosniff, encoding, Vary, date, Connection. The nosniff line
// comes only with a type, and Content-Encoding and Vary only with a precompressed file.
TEST(WebHeads, LinesInOrderAndTheLongestFits)
{
    const int64_t mtime = utc(1994, 11, 6, 8, 49, 37);
    // This stops in the middle of the Content-Length line; each case goes on with the digits and
    // their CRLF.
    const std::string start = "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Length: ";
    // This is mtime written out as text, so the two have to be changed together.
    const std::string date = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const std::string close = "Connection: close\r\n\r\n";
    struct {
        const char* what;
        file_meta m;
        int64_t size;
        std::string head;
    } const cases[] = {
        {"untyped", {nullptr, false, mtime}, 5, start + "5\r\n" + date + close},
        {"typed",
         {"image/svg+xml", false, mtime},
         0,
         start + "0\r\nContent-Type: image/svg+xml\r\nX-Content-Type-Options: nosniff\r\n" + date +
             close},
        {"precompressed",
         {"text/css; charset=utf-8", true, mtime},
         27808,
         start +
             "27808\r\nContent-Type: text/css; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\nContent-Encoding: gzip\r\n"
             "Vary: Accept-Encoding\r\n" +
             date + close},
        {"a time without a date",
         {nullptr, false, int64_t{253402300800}},
         1,
         start + "1\r\n" + close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte more than the head may use, as a guard behind the end.
        char buf[QBWEB_WEB_FILE_HEAD_SIZE + 1];
        memset(buf, 'x', sizeof buf);
        size_t n = qbweb_web_file_head(buf, c.size, &c.m);
        EXPECT_EQ(c.head, std::string(buf, n));
        EXPECT_EQ('\0', buf[n]);
    }
    // The longest: the largest size, the longest type, every line.
    const file_meta longest = {"text/javascript; charset=utf-8", true, mtime};
    // qbweb_web_file_head is not told the size of its buffer, so this constant is what callers
    // rely on. A longer type or a further header line has to fit it, and the longest case here
    // must then be brought up to date.
    char buf[QBWEB_WEB_FILE_HEAD_SIZE + 1];
    memset(buf, 'x', sizeof buf);
    size_t n = qbweb_web_file_head(buf, INT64_MAX, &longest);
    // Strictly less, since the terminator at buf[n] has to lie within the size too. The guard byte
    // checked below shows that nothing was written behind it.
    EXPECT_LT(n, QBWEB_WEB_FILE_HEAD_SIZE);
    EXPECT_EQ('\0', buf[n]);
    EXPECT_EQ('x', buf[QBWEB_WEB_FILE_HEAD_SIZE]);

    // A 304 carries no length, type or encoding. Vary stays for a precompressed file, as its full
    // reply would have it. plain and gz differ in the flag alone, so that line is the whole
    // difference between the two heads.
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nServer: Quibel's Web Server\r\n";
    const file_meta plain = {"text/css; charset=utf-8", false, mtime};
    const file_meta gz = {"text/css; charset=utf-8", true, mtime};
    // buf still holds the longest head from above; comparing exactly n bytes keeps its remains out
    // of the result.
    n = qbweb_web_not_modified_head(buf, &plain);
    EXPECT_EQ(not_modified + date + close, std::string(buf, n));
    n = qbweb_web_not_modified_head(buf, &gz);
    EXPECT_EQ(not_modified + "Vary: Accept-Encoding\r\n" + date + close, std::string(buf, n));
}

} // namespace
