// base64.cpp - decoding standard base64, as HTTP Basic credentials carry it.
#include "tables/tables.h"

namespace {

// The value of c in the standard alphabet A-Za-z0-9+/, or -1.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

} // namespace

long base64_decode(const char* text, size_t len, uint8_t* out, size_t room)
{
    if (len % 4 != 0)
        return -1;
    size_t pad = len != 0 && text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
    if (len / 4 * 3 - pad > room)
        return -1;
    size_t n = 0;
    uint32_t bits = 0;
    for (size_t i = 0; i < len - pad; ++i) {
        int v = base64_value(text[i]); // a '=' before the padding is -1 too
        if (v < 0)
            return -1;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (i % 4 == 3) {
            out[n++] = static_cast<uint8_t>(bits >> 16);
            out[n++] = static_cast<uint8_t>(bits >> 8);
            out[n++] = static_cast<uint8_t>(bits);
            bits = 0;
        }
    }
    // Two characters before "==" carry one byte and four spare bits, three
    // before "=" two bytes and two spare bits; the spare bits must be zero.
    if (pad != 0) {
        unsigned int spare = pad == 2 ? 4 : 2;
        if ((bits & ((1u << spare) - 1)) != 0)
            return -1;
        bits >>= spare;
        if (pad == 1)
            out[n++] = static_cast<uint8_t>(bits >> 8);
        out[n++] = static_cast<uint8_t>(bits);
    }
    return static_cast<long>(n);
}
