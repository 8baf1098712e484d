// head.cpp - reading fields from the request head. A field is found by a
// plain case-sensitive search of the whole head text, never past it.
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
    if (p == nullptr || end - p < static_cast<ptrdiff_t>(sizeof NAME))
        return 0;     // no field, or the text ends before the character after the name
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
