// form.cpp - the urlencoded form reader: the parts of a POST body or query
// in turn, and one field of it decoded.
#include "http/http.h"

#include <cstring>

bool qbweb_form_next(string_reference* rest, qbweb_form_part* part)
{
    if (rest->ref == nullptr)
        return false;
    char* p = rest->ref;
    char* amp = static_cast<char*>(memchr(p, '&', rest->size));
    size_t n = amp != nullptr ? static_cast<size_t>(amp - p) : rest->size;
    char* eq = static_cast<char*>(memchr(p, '=', n));
    size_t name_length = eq != nullptr ? static_cast<size_t>(eq - p) : n;
    part->name = {p, static_cast<unsigned int>(name_length)};
    part->value = {eq != nullptr ? eq + 1 : nullptr,
                   static_cast<unsigned int>(eq != nullptr ? n - name_length - 1 : 0)};
    rest->ref = amp != nullptr ? amp + 1 : nullptr; // the last part taken
    rest->size = amp != nullptr ? rest->size - static_cast<unsigned int>(n) - 1 : 0;
    return true;
}

long qbweb_form_field(const string_reference* pa, const char* name, char* out, size_t room)
{
    if (pa == nullptr || pa->ref == nullptr)
        return -1;
    string_reference rest = *pa;
    qbweb_form_part part;
    long found = -1;
    while (qbweb_form_next(&rest, &part)) {
        if (part.value.ref == nullptr || !string_is(part.name.ref, part.name.size, name))
            continue;
        if (found >= 0)
            return -1; // twice
        size_t n = 0;
        const char* stop = part.value.ref + part.value.size;
        for (const char* v = part.value.ref; v < stop; ++v) {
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
    return found;
}
