// record.cpp - the settings record and the connection record's operations.
// Content storage apart from head belongs to the record and is released
// exactly once.
#include "record/record.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

setting g_set;

bool socketdata_owns_body(const socket_data* d)
{
    if (d->body == nullptr)
        return false;
    // Compared as addresses: relational comparison of pointers into
    // different objects is unspecified.
    uintptr_t body = reinterpret_cast<uintptr_t>(d->body);
    uintptr_t start = reinterpret_cast<uintptr_t>(d->head);
    return body < start || body >= start + sizeof d->head;
}

static void release_body(socket_data* d)
{
    if (socketdata_owns_body(d))
        free(d->body);
    d->body = nullptr;
}

void socketdata_remove(linear_hash* socks, int32_t sock)
{
    if (sock < 0)
        return; // -1 is the free marker: linear_hash_get would find a free slot
    uchar* slot = linear_hash_get(socks, static_cast<unsigned int>(sock));
    (void)close(sock); // nothing to do about a failed close of a finished connection
    if (slot == nullptr)
        return;
    release_body(static_cast<socket_data*>(static_cast<void*>(slot))); // an aligned slot
    linear_hash_remove(socks, static_cast<unsigned int>(sock));
}

void socketdata_linger(socket_data* d, uint32_t bytes, uint32_t end)
{
    assert(bytes > 0 && "a linger of 0 bytes would read as no lingering at all");
    release_body(d); // lingering may last seconds: up to 1 MiB not held for nothing
    d->size = 0;
    d->recv = 0;
    d->linger = bytes;
    d->linger_end = end;
}

void socketdata_init(socket_data* d)
{
    release_body(d);
    memset(d->head, 0, sizeof d->head);
    d->used = 0;
    d->size = 0;
    d->recv = 0;
    d->linger = 0;
    d->linger_end = 0;
    d->wait_mark = 0;
    d->wait_end = 0;
}
