// form.cpp - the urlencoded form reader: one field of a POST body or query.
#include "http/http.h"

#include <cstring>

long qbweb_form_field(const string_reference* pa, const char* name, char* out, size_t room)
{
    if (pa == nullptr || pa->ref == nullptr)
        return -1;
    size_t name_length = strlen(name);
    const char* p = pa->ref;
    const char* end = pa->ref + pa->size;
    long found = -1;
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* stop = amp != nullptr ? amp : end;
        if (static_cast<size_t>(stop - p) > name_length && memcmp(p, name, name_length) == 0 &&
            p[name_length] == '=') {
            if (found >= 0)
                return -1; // twice
            size_t n = 0;
            for (const char* v = p + name_length + 1; v < stop; ++v) {
                int c = *v == '+' ? ' ' : *v;
                if (c == '%') {
                    int high = stop - v >= 3 ? string_hex_digit(v[1]) : -1;
                    int low = high >= 0 ? string_hex_digit(v[2]) : -1;
                    if (low < 0)
                        return -1;
                    c = high * 16 + low;
                    v += 2;
                }
                if (n + 1 >= room)
                    return -1;
                out[n++] = static_cast<char>(c);
            }
            out[n] = '\0';
            found = static_cast<long>(n);
        }
        p = stop + 1;
    }
    return found;
}
