// string_hash.cpp - the function table: a slot table whose slots hold a
// pointer value and a fixed-size zero-terminated name. Every name stored
// fits its field with its zero, so a name field always reads as a string.
#include "tables/tables.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int VALUE_SIZE = sizeof(uchar*);

unsigned int name_size(const string_hash* sh) { return sh->unit - VALUE_SIZE; }

char* name_of(uchar* slot) { return reinterpret_cast<char*>(slot + VALUE_SIZE); }

uchar* value_of(const uchar* slot)
{
    uchar* value;
    memcpy(&value, slot, sizeof value);
    return value;
}

// The first slot from key's home slot whose name is key, or null; no name
// stored is as long as the name field.
uchar* find(string_hash* sh, const char* key)
{
    size_t n = strnlen(key, name_size(sh));
    if (n >= name_size(sh))
        return nullptr;
    return linear_hash_probe(sh, string_hash_from(key), VALUE_SIZE, key, n + 1);
}

} // namespace

string_hash* string_hash_alloc(unsigned int name_size_, unsigned int max)
{
    if (name_size_ == 0 || name_size_ % VALUE_SIZE != 0 || max == 0 ||
        name_size_ > UINT32_MAX - VALUE_SIZE)
        return nullptr;
    string_hash* sh = linear_hash_alloc(name_size_ + VALUE_SIZE, max);
    if (sh == nullptr)
        return nullptr;
    memset(sh->data, 0, static_cast<size_t>(sh->unit) * max); // every name empty, every value null
    return sh;
}

unsigned int string_hash_from(const char* str)
{
    // Each byte counts as a signed 8-bit value, whatever the signedness of char.
    auto signed_byte = [](char c) {
        int v = static_cast<unsigned char>(c);
        return static_cast<unsigned int>(v > 127 ? v - 256 : v);
    };
    unsigned int hash = signed_byte(*str);
    while (*str != '\0') {
        ++str;
        hash = hash * 31u + signed_byte(*str); // the terminating zero takes part too
    }
    return hash;
}

uchar* string_hash_get(string_hash* sh, const char* key)
{
    if (*key == '\0')
        return nullptr; // the empty name would match a free slot
    uchar* slot = find(sh, key);
    return slot != nullptr ? value_of(slot) : nullptr;
}

uchar* string_hash_set(string_hash* sh, const char* key, uchar* value)
{
    size_t len = strnlen(key, name_size(sh));
    if (len == 0 || len >= name_size(sh))
        return nullptr; // empty, or no room for the zero in the name field
    uchar* slot = linear_hash_probe(sh, string_hash_from(key), VALUE_SIZE, "", 1);
    if (slot == nullptr)
        return nullptr;
    memcpy(name_of(slot), key, len + 1);
    memcpy(slot, &value, sizeof value);
    return value_of(slot);
}

void string_hash_remove(string_hash* sh, const char* key)
{
    if (*key == '\0')
        return;
    uchar* slot = find(sh, key);
    if (slot != nullptr)
        name_of(slot)[0] = '\0';
}
