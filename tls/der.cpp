// der.cpp - the DER writer: definite lengths in their shortest form, an
// open element's content moved up once its length is known.
#include "tls/tls.h"

#include <cstring>

namespace {

// Bytes of the length of n: one below 128, else 0x80 + the count of bytes
// that follow (the writer's elements stay below 64 KiB).
size_t length_size(size_t n) { return n < 0x80 ? 1 : n < 0x100 ? 2 : 3; }

void length_write(uint8_t* at, size_t n)
{
    size_t size = length_size(n);
    if (size == 1) {
        at[0] = static_cast<uint8_t>(n);
        return;
    }
    at[0] = static_cast<uint8_t>(0x80 + size - 1);
    for (size_t i = size - 1; i != 0; --i, n >>= 8)
        at[i] = static_cast<uint8_t>(n);
}

bool fits(tls_der* w, size_t n)
{
    if (w->failed || n > w->room - w->size)
        w->failed = true;
    return !w->failed;
}

} // namespace

void tls_der_init(tls_der* w, uint8_t* out, size_t room)
{
    memset(w, 0, sizeof *w);
    w->out = out;
    w->room = room;
}

void tls_der_open(tls_der* w, uint8_t tag)
{
    if (w->depth == TLS_DER_DEPTH)
        w->failed = true;
    if (!fits(w, 1))
        return;
    w->open[w->depth++] = w->size;
    w->out[w->size++] = tag;
}

void tls_der_close(tls_der* w)
{
    if (w->depth == 0)
        w->failed = true;
    if (w->failed)
        return;
    size_t tag = w->open[--w->depth];
    size_t n = w->size - tag - 1;
    size_t extra = length_size(n);
    if (n >= 0x10000 || !fits(w, extra)) // lengths of up to two bytes
        w->failed = true;
    if (w->failed)
        return;
    memmove(w->out + tag + 1 + extra, w->out + tag + 1, n);
    length_write(w->out + tag + 1, n);
    w->size += extra;
}

void tls_der_put(tls_der* w, uint8_t tag, const void* data, size_t n)
{
    if (n >= 0x10000) // lengths of up to two bytes
        w->failed = true;
    if (!fits(w, 1 + length_size(n) + n))
        return;
    w->out[w->size] = tag;
    length_write(w->out + w->size + 1, n);
    w->size += 1 + length_size(n);
    tls_der_raw(w, data, n);
}

void tls_der_raw(tls_der* w, const void* data, size_t n)
{
    if (!fits(w, n))
        return;
    if (n != 0) // memcpy from null is undefined, even for no bytes
        memcpy(w->out + w->size, data, n);
    w->size += n;
}

size_t tls_der_end(const tls_der* w) { return w->failed || w->depth != 0 ? 0 : w->size; }
