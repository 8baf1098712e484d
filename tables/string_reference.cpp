// string_reference.cpp - copying a text view out, and the bounded text
// helpers that the request code uses on a head that may lack a zero.
#include "tables/tables.h"

#include <climits>
#include <cstring>

const char* string_reference_dup(const string_reference* str, char* buf)
{
    static const char empty[1] = "";
    if (str == nullptr)
        return empty;
    if (str->size != 0)                   // an empty piece may have a null ref,
        memcpy(buf, str->ref, str->size); // and memcpy from null is undefined
    buf[str->size] = '\0';
    return buf;
}

int32_t string_to_int(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Magnitude saturates just past the int32 range, so it never overflows.
    constexpr int64_t LIMIT = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > LIMIT)
            magnitude = LIMIT;
    }
    if (negative)
        return static_cast<int32_t>(-magnitude); // -LIMIT is INT32_MIN
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

const char* string_find(const char* p, const char* end, const char* needle, size_t n)
{
    if (n == 0)
        return p;
    while (p < end && static_cast<size_t>(end - p) >= n) {
        const void* hit = memchr(p, needle[0], static_cast<size_t>(end - p) - n + 1);
        if (hit == nullptr)
            return nullptr;
        p = static_cast<const char*>(hit);
        if (memcmp(p, needle, n) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

bool string_same_ignoring_case(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (string_lower(a[i]) != string_lower(b[i]))
            return false;
    return true;
}
