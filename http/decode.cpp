// decode.cpp - taking a request line apart. The target runs from the first
// non-space after the method to the last space before the line's CR LF; the
// pieces are handed out as references into head, which is only read.
#include "http/http.h"

#include <cstring>

namespace {

constexpr char CGI[] = "/cgi-bin/";
constexpr size_t CGI_LENGTH = sizeof CGI - 1;

struct request_target {
    char* start; // first character of the target
    char* end;   // the space that ends it
};

// Finds the target of the request line that starts start bytes into head.
// Returns false when there is no usable request line.
bool target_find(socket_data* d, size_t start, request_target* t)
{
    size_t length = qbweb_head_length(d);
    if (start >= length)
        return false;
    char* p = d->head + start;
    char* line_end = const_cast<char*>(string_find(p, d->head + length, "\r\n", 2));
    if (line_end == nullptr)
        return false;
    while (*p == ' ') // stops at the CR at the latest
        ++p;
    if (p == line_end)
        return false;
    char* q = line_end;
    while (q != p && *q != ' ')
        --q;
    if (q == p)
        return false; // no space after the target: no protocol version
    t->start = p;
    t->end = q;
    return true;
}

void reference_set(string_reference* r, char* from, char* to)
{
    r->ref = from;
    r->size = static_cast<unsigned int>(to - from);
}

// qbweb_decode_get for a method of length - 1 characters and its space.
int decode_from(socket_data* d, size_t start, string_reference* fn, string_reference* pa)
{
    request_target t;
    if (!target_find(d, start, &t))
        return QBWEB_DECODE_NONE;
    char* cgi = const_cast<char*>(string_find(t.start, t.end, CGI, CGI_LENGTH));
    if (cgi == nullptr) {
        reference_set(fn, t.start, t.end);
        return QBWEB_DECODE_FILE;
    }
    char* name = cgi + CGI_LENGTH;
    char* mark = static_cast<char*>(memchr(name, '?', static_cast<size_t>(t.end - name)));
    if (mark == nullptr) {
        reference_set(fn, name, t.end);
        return QBWEB_DECODE_FUNCTION;
    }
    reference_set(fn, name, mark);
    reference_set(pa, mark + 1, t.end);
    return QBWEB_DECODE_PARAMETERS;
}

} // namespace

int qbweb_decode_get(socket_data* d, string_reference* fn, string_reference* pa)
{
    return decode_from(d, 4, fn, pa);
}

int qbweb_decode_head(socket_data* d, string_reference* fn, string_reference* pa)
{
    return decode_from(d, 5, fn, pa);
}

int qbweb_decode_post(socket_data* d, string_reference* fn, string_reference* pa)
{
    request_target t;
    if (!target_find(d, 5, &t))
        return QBWEB_DECODE_NONE;
    char* cgi = const_cast<char*>(string_find(t.start, t.end, CGI, CGI_LENGTH));
    if (cgi == nullptr)
        return QBWEB_DECODE_FILE;
    reference_set(fn, cgi + CGI_LENGTH, t.end); // a "?" belongs to the name here
    pa->ref = d->body;
    pa->size = d->recv;
    return QBWEB_DECODE_PARAMETERS;
}
