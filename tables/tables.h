// tables.h - the server's fixed-size tables, its text view, the small
// text helpers and formatter that every layer above uses, and its digests,
// password hashes and random bytes.
//
// Each table is one block of pages mapped from the kernel at startup: a
// small record followed by its slot storage. A table never grows, is never
// freed by the server, and hands out slots that the caller fills in; the
// only bytes it writes into a slot are its own free markers.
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

// The value of the hex digit c (either case), or -1.
constexpr int string_hex_digit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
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
        // One long division by 10 in 32-bit steps (the high word, then 16
        // bits at a time with the remainder carried), so that a 32-bit
        // board links no 64-bit division routine for it.
        uint32_t high = static_cast<uint32_t>(magnitude >> 32);
        uint32_t low = static_cast<uint32_t>(magnitude);
        uint32_t middle = (high % 10) << 16 | low >> 16;
        uint32_t bottom = (middle % 10) << 16 | (low & 0xFFFFu);
        digits[n++] = static_cast<char>('0' + bottom % 10);
        magnitude = static_cast<uint64_t>(high / 10) << 32 | (middle / 10) << 16 | bottom / 10;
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
// SHA-256 and SHA-512 (FIPS 180-4), streaming. size is the digest size in
// bytes, 32 or 64; the block is twice that. h holds the eight working words
// (SHA-256's in the low 32 bits of each).
typedef struct _sha_state {
    uint64_t h[8];
    uint64_t length;   // message bytes added so far
    uchar block[128];  // the part of a block added but not yet hashed
    unsigned int size; // digest bytes: 32 (SHA-256) or 64 (SHA-512)
} sha_state;

// Starts a digest of size bytes, 32 or 64.
void sha_start(sha_state* s, unsigned int size);

// Adds n bytes of data to the message.
void sha_add(sha_state* s, const void* data, size_t n);

// Writes the digest (s->size bytes) into out; s must be started again for
// another message. out may be bytes that were added to this message.
void sha_end(sha_state* s, uint8_t* out);

// The SHA-2 digests of n bytes in one call.
void sha256_digest(const void* data, size_t n, uint8_t out[32]);
void sha512_digest(const void* data, size_t n, uint8_t out[64]);

// True when the two n-byte blocks are equal, in time that depends on n only.
bool memory_same(const void* a, const void* b, size_t n);

// Password hashes in crypt(3)'s SHA-crypt form: "$5$" (SHA-256) or "$6$"
// (SHA-512), an optional "rounds=N$", a salt of up to 16 characters of
// ./0-9A-Za-z, "$" and the hash, 43 or 86 characters of the same alphabet.
// N below 1000 counts as 1000 and above 999999999 as 999999999; without
// rounds= the hash has 5000 rounds.
//
// A password's cost grows with the square of its length, so the longest
// one that these functions take is SHACRYPT_PASSWORD_MAX bytes.
constexpr size_t SHACRYPT_PASSWORD_MAX = 256;
// The room that the longest hash needs with its terminating zero.
constexpr size_t SHACRYPT_HASH_ROOM = 124;

// True when text (len bytes) is one such hash, well formed: a salt of at most
// 16 characters, rounds= with digits only, a hash part of the right length
// and alphabet whose last character carries no bits beyond the digest's.
bool shacrypt_valid(const char* text, size_t len);

// The rounds that hashing with text, a setting or hash, costs: its rounds=
// clamped, or 5000 without one. 0 when text does not start as a setting
// does (what follows the salt is not read). A check costs about this many
// times two or three blocks of the digest, so a loader may refuse a count
// too high for its board.
uint32_t shacrypt_rounds(const char* text, size_t len);

// True when password (len bytes) hashes to text, a hash that shacrypt_valid
// takes: the hash part is compared with memory_same. False for any malformed
// text and for a password longer than SHACRYPT_PASSWORD_MAX.
bool shacrypt_check(const char* password, size_t len, const char* text, size_t text_len);

// Writes into out (room bytes, including a terminating zero) the hash of
// password with the algorithm, rounds and salt of setting, as crypt(3)
// does: a salt longer than 16 characters counts by its first 16, and what
// follows the salt's "$" is not read. The result says rounds= exactly when
// setting does, with the rounds used. Returns the length written, or 0 when
// room is too small, the setting is malformed or the password too long.
size_t shacrypt_hash(char* out, size_t room, const char* password, size_t len, const char* setting,
                     size_t setting_len);

// As shacrypt_hash, with a new random salt of 16 characters from random_fill
// in place of the setting's own (setting may be an existing hash or just
// "$5$rounds=N$" or "$6$"). Returns 0 as well when no random bytes could be
// had.
size_t shacrypt_make(char* out, size_t room, const char* password, size_t len, const char* setting,
                     size_t setting_len);

// The monotonic clock in milliseconds, modulo 2^32: the difference of two
// readings less than 24 days apart is right as an int32_t. Every time bound
// of the server counts on it.
uint32_t qbweb_clock_ms();

// The same clock in whole seconds, modulo 2^32: for bounds of minutes and
// hours (sign-in's sessions and refusals).
uint32_t qbweb_clock_seconds();

// Fills n bytes from the kernel: getrandom (flags 0), or /dev/urandom where
// getrandom is missing (ENOSYS). Returns false when neither gives all n.
bool random_fill(void* out, size_t n);

// Decodes standard base64 (RFC 4648: A-Za-z0-9+/, '=' padding required, no
// blanks, unused bits of the last character zero) of len bytes into out
// (room bytes). Returns the decoded length, or -1 for malformed input or
// too little room; out may be written to then.
long base64_decode(const char* text, size_t len, uint8_t* out, size_t room);

#endif // QBWEB_TABLES_H
