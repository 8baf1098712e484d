// head.cpp - reading fields from the request head, never past the head text.
// The content length and keep-alive are found by a plain case-sensitive
// search of the whole head text; a content length whose name is written in
// another letter case, and every other field, by the name of a field line.
#include "http/http.h"

#include <cstring>

size_t qbweb_head_length(const socket_data* d)
{
    size_t used = d->used < sizeof d->head ? d->used : sizeof d->head;
    const void* zero = memchr(d->head, '\0', used);
    return zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - d->head) : used;
}

unsigned int qbweb_content_size(const socket_data* d)
{
    static const char NAME[] = "Content-Length";
    const char* end = d->head + qbweb_head_length(d);
    const char* p = string_find(d->head, end, NAME, sizeof NAME - 1);
    if (p == nullptr) {
        // Not written so anywhere: a field line of that name in another case
        // ("content-length", as some clients send it) counts.
        string_reference value = {nullptr, 0};
        if (qbweb_head_field(d, NAME, &value) == 0)
            return 0;
        return static_cast<unsigned int>(string_to_int(value.ref, value.ref + value.size));
    }
    if (end - p < static_cast<ptrdiff_t>(sizeof NAME))
        return 0;     // the text ends before the character after the name
    p += sizeof NAME; // past the name and one more character, normally ':'
    while (p < end && !(*p >= '0' && *p <= '9') && *p != '\r' && *p != '\n')
        ++p; // anything but a digit or a line end is passed over
    if (p == end)
        return 0;
    return static_cast<unsigned int>(string_to_int(p, end));
}

unsigned int qbweb_connection(const socket_data* d)
{
    static const char NAME[] = "Connection";
    static const char KEEP[] = "keep-alive";
    const char* end = d->head + qbweb_head_length(d);
    const char* p = string_find(d->head, end, NAME, sizeof NAME - 1);
    if (p == nullptr || end - p < static_cast<ptrdiff_t>(sizeof NAME))
        return 0;
    p += sizeof NAME;
    const char* line_end = string_find(p, end, "\r\n", 2);
    if (line_end == nullptr)
        return 0;
    return string_find(p, line_end, KEEP, sizeof KEEP - 1) != nullptr ? 1 : 0;
}

unsigned int qbweb_head_field(const socket_data* d, const char* name, string_reference* value)
{
    const char* end = d->head + qbweb_head_length(d);
    const char* line = string_find(d->head, end, "\r\n", 2);
    unsigned int found = 0;
    while (line != nullptr) {
        line += 2; // past the CR LF that ends the line before
        const char* line_end = string_find(line, end, "\r\n", 2);
        if (line_end == nullptr || line_end == line)
            break; // the empty line (or a head cut short) ends the fields
        const char* colon =
            static_cast<const char*>(memchr(line, ':', static_cast<size_t>(line_end - line)));
        if (colon != nullptr &&
            string_is_ignoring_case(line, static_cast<size_t>(colon - line), name)) {
            if (found++ == 0) {
                const char* from = colon + 1;
                const char* to = line_end;
                string_trim(&from, &to);
                value->ref = const_cast<char*>(from); // the caller's record, only read
                value->size = static_cast<unsigned int>(to - from);
            }
        }
        line = line_end;
    }
    return found;
}
