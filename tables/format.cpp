// format.cpp - the formatter of the server's texts: the start-up lines and
// the texts of the functions. Its numbers are written by
// string_write_decimal, so no printf formatting code is linked in.
#include "tables/tables.h"

#include <cstring>

size_t qbweb_vformat(char* out, size_t size, const char* format, va_list args)
{
    size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        char digits[20];
        const char* piece = p;
        size_t length = 1;
        if (p[0] == '%' && p[1] == 's') {
            piece = va_arg(args, const char*);
            length = strlen(piece);
            ++p;
        } else if (p[0] == '%' && (p[1] == 'd' || p[1] == 'u')) {
            piece = digits;
            int64_t value = p[1] == 'd' ? static_cast<int64_t>(va_arg(args, int))
                                        : static_cast<int64_t>(va_arg(args, unsigned int));
            length = string_write_decimal(digits, value);
            ++p;
        }
        if (length > size - 1 - n)
            length = size - 1 - n;
        memcpy(out + n, piece, length);
        n += length;
    }
    out[n] = '\0';
    return n;
}

size_t qbweb_format(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = qbweb_vformat(out, size, format, args);
    va_end(args);
    return n;
}
