// tables.h - the server's fixed-size tables and its text view.
//
// Each table is one block of pages mapped from the kernel at startup: a
// small record followed by its slot storage. A table never grows, is never
// freed by the server, and hands out slots that the caller fills in; the
// only bytes it writes into a slot are its own free markers.
#ifndef QBWEB_TABLES_H
#define QBWEB_TABLES_H

#include <cstddef>
#include <cstdint>

typedef unsigned char uchar;

static_assert(sizeof(unsigned int) == 4, "a slot's key word is 32 bits");

// The key word of a free slot in a slot table: all 32 bits set (-1 as int).
constexpr unsigned int LINEAR_HASH_FREE = 0xFFFFFFFFu;

// A slot table: max slots of unit bytes, keyed by the unsigned 32-bit word at
// the start of each slot. Slot i begins i * unit bytes after data; callers may
// walk the slots themselves that way and take a slot whose key word is
// LINEAR_HASH_FREE as free. data points into the same block, just past the
// record, at an offset aligned for any object.
typedef struct _linear_hash {
    unsigned int unit; // bytes per slot, a multiple of 4
    unsigned int max;  // number of slots, at least 1
    uchar* data;       // slot storage: max * unit bytes in this block
} linear_hash;

// Makes a table of max slots of unit bytes with every key word free; the
// other bytes of the slots are left as the kernel gave them (zero). Returns
// null when no memory is left or unit * max does not fit 32 bits.
linear_hash* linear_hash_alloc(unsigned int unit, unsigned int max);

// Gives the block of the table lh (either kind, or null) back to the kernel.
// The server never calls it; a program that makes tables again and again
// (the tests) does.
void linear_hash_release(linear_hash* lh);

// Returns the first slot, probing from key % max, whose key word equals key,
// or null. The search never stops at a free slot, so removal needs no
// tombstones and an absent key costs one look at every slot.
uchar* linear_hash_get(linear_hash* lh, unsigned int key);

// Returns the first free slot in the probe order of key, or null when every
// slot is taken. It writes nothing: the caller stores key in the slot's key
// word before the next call.
uchar* linear_hash_set(linear_hash* lh, unsigned int key);

// Frees the slot that linear_hash_get finds for key, by writing the free
// marker into its key word; the rest of the slot keeps its bytes. An absent
// key changes nothing.
void linear_hash_remove(linear_hash* lh, unsigned int key);

// Returns slot i (0 <= i < max) of the table.
inline uchar* linear_hash_slot(linear_hash* lh, unsigned int i)
{
    return lh->data + static_cast<size_t>(i) * lh->unit;
}

// A function table: the record of a slot table whose slots hold one pointer
// (the value) followed by a name field of a fixed size holding a
// zero-terminated name; an empty name marks a free slot. unit is the whole
// slot size, the name size plus one pointer.
typedef linear_hash string_hash;

// Makes a function table of max slots with names of up to name_size - 1
// characters, every slot empty and every value null. name_size is a multiple
// of the pointer size, so each value lies on a pointer boundary. Returns null
// when no memory is left.
string_hash* string_hash_alloc(unsigned int name_size, unsigned int max);

// Returns the hash of the zero-terminated str: 31 times the polynomial hash
// with factor 31 of its characters, each read as a signed 8-bit value
// whatever the platform's char, in wrapping 32-bit arithmetic. "" gives 0,
// "abc" 2986974, "gpio0ctrl" 171857236.
unsigned int string_hash_from(const char* str);

// Returns the value stored under key (compared byte for byte, case matters),
// or null when no slot holds it. Every slot is compared; the search does not
// stop at a free slot. The empty name finds nothing.
uchar* string_hash_get(string_hash* sh, const char* key);

// Stores key and value in the first free slot from key's home slot and
// returns the value read back from the slot (so a null value gives null).
// Returns null and writes nothing when no slot is free, when key is empty,
// or when key does not fit the name field with its zero.
uchar* string_hash_set(string_hash* sh, const char* key, uchar* value);

// Frees the first slot that holds key by zeroing the first byte of its name;
// an absent key changes nothing.
void string_hash_remove(string_hash* sh, const char* key);

// A piece of a larger buffer: not zero-terminated, owns nothing, and is
// valid only while that buffer is unchanged.
typedef struct _string_reference {
    char* ref;         // first character of the piece (may be null if size is 0)
    unsigned int size; // length of the piece in bytes
} string_reference;

// Copies the piece into buf and puts a zero after it; buf holds size + 1
// bytes. Returns buf, or a shared read-only "" when str is null (buf is not
// touched then).
const char* string_reference_dup(const string_reference* str, char* buf);

// Converts decimal text in [p, end) as atoi does: leading white space
// (space, \t, \n, \v, \f, \r), one optional sign, then digits up to the first
// other character or end; no digits give 0. Never reads at or past end. A
// number beyond the signed 32-bit range gives the nearest end of that range
// (INT32_MAX or INT32_MIN), as strtol clamps, instead of atoi's undefined
// overflow.
int32_t string_to_int(const char* p, const char* end);

// Returns the first occurrence of the n bytes of needle in [p, end), or null.
// Reads nothing outside [p, end).
const char* string_find(const char* p, const char* end, const char* needle, size_t n);

// c in lower case where it is an ASCII capital letter, else c itself: no
// locale, the same on every board.
constexpr char string_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the n characters at a and at b are the same, ASCII letters
// compared without case.
bool string_same_ignoring_case(const char* a, const char* b, size_t n);

#endif // QBWEB_TABLES_H
