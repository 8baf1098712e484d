// tables.h - the server's fixed-size tables, its text view and the small
// text helpers and formatter that every layer above uses.
//
// Each table is one heap block made at startup: a small record followed by
// its slot storage. A table never grows, is never freed, and hands out slots
// that the caller fills in; the only bytes it writes into a slot are its own
// free markers.
#ifndef QBWEB_TABLES_H
#define QBWEB_TABLES_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

typedef unsigned char uchar;

static_assert(sizeof(unsigned int) == 4, "a slot's key word is 32 bits");

// The key word of a free slot in a slot table: all 32 bits set (-1 as int).
constexpr unsigned int LINEAR_HASH_FREE = 0xFFFFFFFFu;

// A slot table: max slots of unit bytes, keyed by the unsigned 32-bit word at
// the start of each slot. Slot i begins i * unit bytes after data; callers may
// walk the slots themselves that way and take a slot whose key word is
// LINEAR_HASH_FREE as free. data points into the same heap block, just past
// the record, at an offset aligned for any object.
typedef struct _linear_hash {
    unsigned int unit; // bytes per slot, a multiple of 4
    unsigned int max;  // number of slots, at least 1
    uchar* data;       // slot storage: max * unit bytes in this block
} linear_hash;

// Makes a table of max slots of unit bytes with every key word free; the
// other bytes of the slots are left as the allocator gave them. Returns null
// when no memory is left or unit * max does not fit 32 bits.
linear_hash* linear_hash_alloc(unsigned int unit, unsigned int max);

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

// Returns the first slot, probing from key % max through every slot once,
// whose length bytes at offset (offset + length <= unit) are the length
// bytes at want, or null. linear_hash_get and linear_hash_set, and the
// function table's search by name, are this probe.
uchar* linear_hash_probe(linear_hash* lh, unsigned int key, unsigned int offset, const void* want,
                         size_t length);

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

// The small text helpers of the request code and the functions. Pieces come
// as a pointer and a length and are never read past it; a word is
// zero-terminated text of the caller's. They are defined here so that the
// compiler can fold a constant word into its caller, as it would a helper
// of the caller's own file.

// True for the blanks around a head field's value: space and tab.
constexpr bool string_blank(char c) { return c == ' ' || c == '\t'; }

// Moves *p forward and *end back past the blanks at either end of the text
// from *p to *end.
inline void string_trim(const char** p, const char** end)
{
    while (*p < *end && string_blank(**p))
        ++*p;
    while (*end > *p && string_blank((*end)[-1]))
        --*end;
}

// True when the n characters at p are word, byte for byte.
inline bool string_is(const char* p, size_t n, const char* word)
{
    return strlen(word) == n && memcmp(p, word, n) == 0;
}

// True when the n characters at p are word, ASCII letters compared without
// case.
inline bool string_is_ignoring_case(const char* p, size_t n, const char* word)
{
    return strlen(word) == n && string_same_ignoring_case(p, word, n);
}

// True when r and its ref are not null and the piece is word, byte for byte.
inline bool string_reference_is(const string_reference* r, const char* word)
{
    return r != nullptr && r->ref != nullptr && string_is(r->ref, r->size, word);
}

// True when r and its ref are not null and the piece begins with word.
inline bool string_reference_starts(const string_reference* r, const char* word)
{
    size_t n = strlen(word);
    return r != nullptr && r->ref != nullptr && r->size >= n && memcmp(r->ref, word, n) == 0;
}

// True when the n characters at p are 1 to max decimal digits.
inline bool string_digits(const char* p, size_t n, size_t max)
{
    if (n == 0 || n > max)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// The length of text, also in a constant expression.
constexpr size_t string_length(const char* text)
{
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// Writes text at d without its zero and returns its length; usable in a
// constant expression, where the reply texts are built.
constexpr size_t string_write(char* d, const char* text)
{
    size_t n = 0;
    for (; text[n] != '\0'; ++n)
        d[n] = text[n];
    return n;
}

// Writes the decimal digits of value at d, a minus sign first when it is
// negative, and returns the characters written (at most 20); no zero. Every
// number of a reply head is written so. One copy serves every caller at run
// time: the board's binary is counted in bytes.
__attribute__((noinline)) constexpr size_t string_write_decimal(char* d, int64_t value)
{
    char digits[20] = {};
    size_t n = 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        d[length++] = '-';
    while (n > 0)
        d[length++] = digits[--n];
    return length;
}

// snprintf for the three conversions that the server's texts need: %s, %d
// (int) and %u (unsigned int); any other character, a lone % included, is
// written as it is. Writes format with its arguments into out (size bytes,
// at least 1), cut short to fit, zero-terminated, and returns the length
// written. The numbers come from string_write_decimal: the board's binary
// carries no printf formatting code.
size_t qbweb_vformat(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
size_t qbweb_format(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif // QBWEB_TABLES_H
