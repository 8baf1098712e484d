// linear_hash.cpp - the slot table: fixed slots, linear probing on a 32-bit
// key word, no tombstones. The table writes nothing into a slot but the free
// marker; the caller owns every other byte.
#include "tables/tables.h"

#include <cstring>
#include <sys/mman.h>

namespace {

// Slot storage starts after the record, rounded up so that a slot may hold
// any object (a connection record holds a pointer).
constexpr size_t STORAGE_OFFSET = (sizeof(linear_hash) + alignof(std::max_align_t) - 1) /
                                  alignof(std::max_align_t) * alignof(std::max_align_t);

void key_store(uchar* slot, unsigned int key) { memcpy(slot, &key, sizeof key); }

} // namespace

uchar* linear_hash_probe(linear_hash* lh, unsigned int key, unsigned int offset, const void* want,
                         size_t length)
{
    unsigned int pos = key % lh->max;
    unsigned int i = pos;
    do { // pos, pos+1, ..., max-1, 0, ..., pos-1
        uchar* slot = linear_hash_slot(lh, i);
        if (memcmp(slot + offset, want, length) == 0)
            return slot;
        if (++i >= lh->max)
            i = 0;
    } while (i != pos);
    return nullptr;
}

linear_hash* linear_hash_alloc(unsigned int unit, unsigned int max)
{
    if (unit < 4 || unit % 4 != 0 || max == 0)
        return nullptr;
    uint64_t storage = static_cast<uint64_t>(unit) * max;
    if (storage > UINT32_MAX || storage > SIZE_MAX - STORAGE_OFFSET)
        return nullptr;
    // Mapped, not taken from an allocator: the server links none.
    void* block = mmap(nullptr, STORAGE_OFFSET + static_cast<size_t>(storage),
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    linear_hash* lh = static_cast<linear_hash*>(block);
    lh->unit = unit;
    lh->max = max;
    lh->data = static_cast<uchar*>(block) + STORAGE_OFFSET;
    for (unsigned int i = max; i-- > 0;)
        key_store(linear_hash_slot(lh, i), LINEAR_HASH_FREE);
    return lh;
}

void linear_hash_release(linear_hash* lh)
{
    if (lh != nullptr)
        (void)munmap(lh, STORAGE_OFFSET + static_cast<size_t>(lh->unit) * lh->max);
}

uchar* linear_hash_get(linear_hash* lh, unsigned int key)
{
    return linear_hash_probe(lh, key, 0, &key, sizeof key);
}

uchar* linear_hash_set(linear_hash* lh, unsigned int key)
{
    const unsigned int free_key = LINEAR_HASH_FREE;
    return linear_hash_probe(lh, key, 0, &free_key, sizeof free_key);
}

void linear_hash_remove(linear_hash* lh, unsigned int key)
{
    uchar* slot = linear_hash_get(lh, key);
    if (slot != nullptr)
        key_store(slot, LINEAR_HASH_FREE);
}
