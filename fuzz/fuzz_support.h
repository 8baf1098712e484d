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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
        d->body = static_cast<char*>(calloc(d->size, 1));
        if (d->body == nullptr)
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

} // namespace qbweb_fuzz

#endif // QBWEB_FUZZ_SUPPORT_H
