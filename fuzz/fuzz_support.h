// fuzz_support.h - what the fuzz harnesses share: a connection record filled
// the way the connection loop fills it, the bytes past the head text made
// unreadable for AddressSanitizer, and a plain model of request line
// decoding that the harnesses compare the server against.
//
// A harness stops at the first disagreement with fuzz_fail, which aborts, so
// libFuzzer keeps the input that showed it.
#ifndef QBWEB_FUZZ_SUPPORT_H
#define QBWEB_FUZZ_SUPPORT_H

#include "http/http.h"
#include "server/server.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <strings.h>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace qbweb_fuzz {

[[noreturn]] inline void fuzz_fail(const char* what)
{
    fprintf(stderr, "qbweb fuzz check failed: %s\n", what);
    abort();
}

inline void fuzz_check(bool ok, const char* what)
{
    if (!ok)
        fuzz_fail(what);
}

// Bytes of head that belong to the head text: the first used bytes, or up
// to and including the first zero byte among them (a search may read that
// zero to find the end).
inline size_t readable_length(const socket_data* d)
{
    const void* zero = memchr(d->head, '\0', d->used);
    if (zero == nullptr)
        return d->used;
    return static_cast<size_t>(static_cast<const char*>(zero) - d->head) + 1;
}

// The head text as the request code sees it: up to the first zero byte,
// never past used.
inline std::string head_text(const socket_data* d)
{
    const void* zero = memchr(d->head, '\0', d->used);
    size_t n =
        zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - d->head) : d->used;
    return std::string(d->head, n);
}

// Makes the part of head past the head text unreadable, except the content
// that the body phase received into head behind the head.
inline void head_poison(socket_data* d)
{
    size_t readable = readable_length(d);
    ASAN_POISON_MEMORY_REGION(d->head + readable, sizeof d->head - readable);
    if (d->body != nullptr && !socketdata_owns_body(d))
        ASAN_UNPOISON_MEMORY_REGION(d->body, d->size);
}

inline void head_unpoison(socket_data* d) { ASAN_UNPOISON_MEMORY_REGION(d->head, sizeof d->head); }

// Fills the zeroed record d from the byte stream data as the connection
// loop would with one receive into head and the rest in the body phase:
// head gets the first 4096 bytes at most and used their count. Returns
// false when the loop would not hand the request to the filter (no blank
// line in the head text, or content above the limit, which it answers with
// 413 itself). Otherwise size, recv and body are set as the loop sets them:
// body in head behind the blank line when the content fits there, else
// separate zeroed storage of size bytes that the record owns; content
// bytes missing from data stay zero, as if the peer had sent zero bytes.
// *queued, when given, tells whether data holds bytes beyond what the loop
// takes in for the request: bytes still queued in the socket once it is
// answered, which make the connection linger.
inline bool record_fill(socket_data* d, const uint8_t* data, size_t size, bool* queued = nullptr)
{
    size_t take = size < sizeof d->head ? size : sizeof d->head;
    memcpy(d->head, data, take);
    d->used = static_cast<uint32_t>(take);
    if (queued != nullptr)
        *queued = size > take;
    std::string text = head_text(d);
    size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos)
        return false;
    d->size = qbweb_content_size(d);
    if (d->size == 0)
        return true;
    if (d->size > QBWEB_MAX_CONTENT)
        return false;
    size_t head_end = blank + 4;
    size_t early = d->used - head_end;
    if (early > d->size)
        early = d->size;
    if (head_end + d->size <= sizeof d->head) {
        d->body = d->head + head_end;
        // The body phase receives the rest into head itself, behind used.
        size_t rest = d->size - early;
        size_t extra = size - take < rest ? size - take : rest;
        memcpy(d->body + early, data + take, extra);
        if (queued != nullptr)
            *queued = size - take > extra;
    } else {
        if (!socketdata_content(d, d->size))
            return false;
        memcpy(d->body, d->head + head_end, early);
        size_t rest = d->size - early;
        size_t extra = size - take < rest ? size - take : rest;
        memcpy(d->body + early, data + take, extra);
        if (queued != nullptr)
            *queued = size - take > extra;
    }
    d->recv = d->size;
    return true;
}

// A piece of the head text named by offsets.
struct piece {
    size_t at = 0;
    size_t size = 0;
};

// What decoding a request line should give.
struct decoded {
    int result = QBWEB_DECODE_NONE;
    piece fn;
    piece pa; // for a GET with result 2 only; a POST's parameters are the body
};

// Request line decoding written out plainly from its rules: the target runs
// from the first non-space at start up to the last space before the first
// CR LF, and "/cgi-bin/" in it names a function.
inline decoded decode_model(const std::string& text, size_t start, bool post)
{
    decoded r;
    if (start >= text.size())
        return r;
    size_t line_end = text.find("\r\n", start);
    if (line_end == std::string::npos)
        return r;
    size_t p = start;
    while (text[p] == ' ')
        ++p;
    if (p == line_end)
        return r;
    size_t q = line_end;
    while (q != p && text[q] != ' ')
        --q;
    if (q == p)
        return r;
    std::string target = text.substr(p, q - p);
    size_t cgi = target.find("/cgi-bin/");
    if (cgi == std::string::npos) {
        r.result = QBWEB_DECODE_FILE;
        if (!post)
            r.fn = {p, q - p};
        return r;
    }
    size_t name = p + cgi + 9;
    if (post) {
        r.result = QBWEB_DECODE_PARAMETERS;
        r.fn = {name, q - name};
        return r;
    }
    size_t mark = text.find('?', name);
    if (mark == std::string::npos || mark >= q) {
        r.result = QBWEB_DECODE_FUNCTION;
        r.fn = {name, q - name};
        return r;
    }
    r.result = QBWEB_DECODE_PARAMETERS;
    r.fn = {name, mark - name};
    r.pa = {mark + 1, q - mark - 1};
    return r;
}

// True when the reference r lies inside the head text of d.
inline bool inside_head_text(const socket_data* d, const string_reference& r)
{
    size_t length = head_text(d).size();
    if (r.ref == nullptr)
        return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(r.ref);
    uintptr_t start = reinterpret_cast<uintptr_t>(d->head);
    return at >= start && at - start <= length && r.size <= length - (at - start);
}

// The server's error reply for code, built from its page template.
inline std::string error_reply(int code)
{
    const char* text = code == 403   ? "Forbidden"
                       : code == 404 ? "Not Found"
                       : code == 405 ? "Access Denied"
                       : code == 413 ? "Request too large"
                       : code == 501 ? "Not Implemented"
                                     : "Unknown";
    std::string c = std::to_string(code);
    std::string t = c + " " + text;
    std::string page = "<html><head><title>" + t +
                       "</title></head><body style=\"font-family: Arial\">"
                       "<h1 style=\"color:#0040F0\">" +
                       t + "</h1><hr><p>Sorry, I have tried my best... :'(</p></body></html>";
    return "HTTP/1.1 " + t +
           "\r\nServer: Quibel's Web Server\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\n\r\n" + page;
}

// The fields called name (any case) on the lines between the request line
// and the empty line: how many, and the first one's value without blanks.
inline unsigned int field_model(const std::string& text, const std::string& name, std::string* value)
{
    unsigned int found = 0;
    size_t line = text.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        size_t end = text.find("\r\n", line);
        if (end == std::string::npos || end == line)
            break;
        size_t colon = text.find(':', line);
        if (colon < end && colon - line == name.size() &&
            strncasecmp(text.c_str() + line, name.c_str(), name.size()) == 0 && found++ == 0) {
            size_t from = text.find_first_not_of(" \t", colon + 1);
            size_t to = text.find_last_not_of(" \t", end - 1);
            *value = from < end && to != std::string::npos && to >= from
                         ? text.substr(from, to + 1 - from) : "";
        }
        line = end;
    }
    return found;
}

// The two fields of the web interface option are read from their values
// as field_model finds them.

inline std::string spaces_trim(const std::string& s)
{
    size_t from = s.find_first_not_of(" \t");
    if (from == std::string::npos)
        return "";
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

inline std::vector<std::string> split(const std::string& s, char c)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(c, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

// 1 when Accept-Encoding takes gzip: gzip or x-gzip named with a weight
// above 0 (a weight of 0 being "0" and up to three decimal zeros), or, with
// neither named, "*" so.
inline unsigned int gzip_model(const std::string& text)
{
    std::string value;
    if (field_model(text, "Accept-Encoding", &value) == 0)
        return 0;
    static const std::regex ZERO("0(\\.0{0,3})?");
    bool gzip_named = false;
    bool gzip_taken = false;
    bool any_named = false;
    bool any_taken = false;
    for (const std::string& member : split(value, ',')) {
        std::vector<std::string> parts = split(member, ';');
        std::string coding = spaces_trim(parts[0]);
        for (char& c : coding)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        bool taken = true;
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string parameter = spaces_trim(parts[i]);
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
                parameter[1] == '=') {
                taken = !std::regex_match(parameter.substr(2), ZERO);
                break;
            }
        }
        if (coding == "gzip" || coding == "x-gzip") {
            gzip_named = true;
            gzip_taken = gzip_taken || taken;
        } else if (coding == "*") {
            any_named = true;
            any_taken = any_taken || taken;
        }
    }
    return gzip_named ? gzip_taken : any_named && any_taken;
}

// The If-Modified-Since date in seconds since 1970 UTC, by the C library's
// calendar; false when there is none or it is no date of the three forms.
inline bool modified_since_model(const std::string& text, int64_t* when)
{
    std::string value;
    if (field_model(text, "If-Modified-Since", &value) != 1)
        return false;
    static const std::string W = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat)";
    static const std::string M = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
    static const std::string CLOCK = "([0-9]{2}):([0-9]{2}):([0-9]{2})";
    static const std::regex FIX(W + ", ([0-9]{2}) " + M + " ([0-9]{4}) " + CLOCK + " GMT");
    static const std::regex RFC850(
        "(Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday), ([0-9]{2})-" + M +
        "-([0-9]{2}) " + CLOCK + " GMT");
    static const std::regex ASCTIME(W + " " + M + " ([0-9]{2}| [0-9]) " + CLOCK + " ([0-9]{4})");
    static const char* const MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch m;
    int year = 0;
    std::string month;
    int day = 0;
    int h = 0;
    int mi = 0;
    int sec = 0;
    if (std::regex_match(value, m, FIX) || std::regex_match(value, m, RFC850)) {
        day = std::stoi(m[2]);
        month = m[3];
        year = std::stoi(m[4]);
        if (m[4].length() == 2)
            year += year < 70 ? 2000 : 1900;
        h = std::stoi(m[5]);
        mi = std::stoi(m[6]);
        sec = std::stoi(m[7]);
    } else if (std::regex_match(value, m, ASCTIME)) {
        month = m[2];
        day = std::stoi(m[3]);
        h = std::stoi(m[4]);
        mi = std::stoi(m[5]);
        sec = std::stoi(m[6]);
        year = std::stoi(m[7]);
    } else {
        return false;
    }
    if (h > 23 || mi > 59 || sec > 60)
        return false;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(strstr(MONTHS, month.c_str()) - MONTHS) / 3;
    t.tm_mday = day;
    int wanted_month = t.tm_mon;
    time_t midnight = timegm(&t);
    if (t.tm_mday != day || t.tm_mon != wanted_month)
        return false; // no such day in that month: timegm moved it
    *when = static_cast<int64_t>(midnight) + h * 3600 + mi * 60 + sec;
    return true;
}

// The Content-Type of the option for a file name, from the extension of its
// last path segment in any case, or "".
inline std::string type_model(const std::string& name)
{
    std::string last = name.substr(name.rfind('/') + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos)
        return "";
    std::string e = last.substr(dot + 1);
    for (char& c : e)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static const char* const TYPES[][2] = {
        {"html", "text/html; charset=utf-8"},  {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},           {"svg", "image/svg+xml"},
        {"png", "image/png"},                   {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},                  {"gif", "image/gif"},
        {"ico", "image/x-icon"},                {"webp", "image/webp"},
        {"wasm", "application/wasm"},           {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (const auto& row : TYPES)
        if (e == row[0])
            return row[1];
    return "";
}

} // namespace qbweb_fuzz

#endif // QBWEB_FUZZ_SUPPORT_H
