// shacrypt.cpp - crypt(3)'s SHA-crypt password hashes, "$5$" and "$6$",
// one routine for both digests; salts from the kernel's random bytes (random.cpp).
#include "tables/tables.h"

#include <cstring>

namespace {

const char ALPHABET[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t SALT_MAX = 16;
constexpr uint32_t ROUNDS_DEFAULT = 5000;
constexpr uint32_t ROUNDS_MIN = 1000;
constexpr uint32_t ROUNDS_MAX = 999999999;
constexpr char ROUNDS_PREFIX[] = "rounds=";
constexpr size_t ROUNDS_PREFIX_LEN = sizeof ROUNDS_PREFIX - 1;

// The parts of a setting or hash.
typedef struct _shacrypt_setting {
    unsigned int size; // digest bytes: 32 for "$5$", 64 for "$6$"
    uint32_t rounds;   // clamped to ROUNDS_MIN..ROUNDS_MAX
    bool rounds_given; // the text says rounds=
    const char* salt;  // the salt's first character
    size_t salt_len;   // characters of the salt that count, at most SALT_MAX
    size_t salt_end;   // offset in the text of the "$" after the salt, or its end
} shacrypt_setting;

// The place of c in ALPHABET, or -1.
int crypt_value(char c)
{
    if (c >= '.' && c <= '9')
        return c - '.';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 12;
    return c >= 'a' && c <= 'z' ? c - 'a' + 38 : -1;
}

// Reads the algorithm, rounds and salt at the start of text; the salt runs
// to the next "$" or the end and is made of ALPHABET. False when malformed.
bool shacrypt_parse(const char* text, size_t len, shacrypt_setting* st)
{
    if (len < 3 || text[0] != '$' || (text[1] != '5' && text[1] != '6') || text[2] != '$')
        return false;
    st->size = text[1] == '5' ? 32 : 64;
    st->rounds = ROUNDS_DEFAULT;
    st->rounds_given = false;
    size_t p = 3;
    if (len - p > ROUNDS_PREFIX_LEN && memcmp(text + p, ROUNDS_PREFIX, ROUNDS_PREFIX_LEN) == 0) {
        p += ROUNDS_PREFIX_LEN;
        size_t digits = p;
        uint32_t n = 0;
        for (; p < len && text[p] >= '0' && text[p] <= '9'; ++p) {
            // Up to ROUNDS_MAX / 10 the next step stays within ROUNDS_MAX.
            n = n > ROUNDS_MAX / 10 ? ROUNDS_MAX : n * 10 + static_cast<uint32_t>(text[p] - '0');
            if (n > ROUNDS_MAX)
                n = ROUNDS_MAX;
        }
        if (p == digits || p == len || text[p] != '$')
            return false;
        ++p;
        st->rounds = n < ROUNDS_MIN ? ROUNDS_MIN : n;
        st->rounds_given = true;
    }
    st->salt = text + p;
    for (; p < len && text[p] != '$'; ++p)
        if (crypt_value(text[p]) < 0)
            return false;
    st->salt_end = p;
    st->salt_len = static_cast<size_t>(text + p - st->salt);
    if (st->salt_len > SALT_MAX)
        st->salt_len = SALT_MAX;
    return true;
}

// Adds n bytes made of the digest d (size bytes) repeated.
void sha_add_repeated(sha_state* s, const uint8_t* d, size_t n)
{
    for (size_t take; n != 0; n -= take) {
        take = n < s->size ? n : s->size;
        sha_add(s, d, take);
    }
}

// The final digest of password with the setting's salt and rounds, into out
// (st->size bytes).
void shacrypt_digest(const shacrypt_setting* st, const char* password, size_t len, uint8_t* out)
{
    unsigned int size = st->size;
    uint8_t b[64], p[64], s[64];
    sha_state h;
    sha_start(&h, size);
    sha_add(&h, password, len);
    sha_add(&h, st->salt, st->salt_len);
    sha_add(&h, password, len);
    sha_end(&h, b);

    sha_start(&h, size);
    sha_add(&h, password, len);
    sha_add(&h, st->salt, st->salt_len);
    sha_add_repeated(&h, b, len);
    for (size_t n = len; n != 0; n >>= 1) {
        if (n & 1)
            sha_add(&h, b, size);
        else
            sha_add(&h, password, len);
    }
    sha_end(&h, out);

    sha_start(&h, size);
    for (size_t i = 0; i < len; ++i)
        sha_add(&h, password, len);
    sha_end(&h, p);

    sha_start(&h, size);
    for (unsigned int i = 0; i < 16u + out[0]; ++i)
        sha_add(&h, st->salt, st->salt_len);
    sha_end(&h, s);

    for (uint32_t r = 0; r < st->rounds; ++r) {
        sha_start(&h, size);
        if (r & 1)
            sha_add_repeated(&h, p, len);
        else
            sha_add(&h, out, size);
        if (r % 3 != 0)
            sha_add(&h, s, st->salt_len);
        if (r % 7 != 0)
            sha_add_repeated(&h, p, len);
        if (r & 1)
            sha_add(&h, out, size);
        else
            sha_add_repeated(&h, p, len);
        sha_end(&h, out);
    }
}

// Writes the hash part for digest d (size bytes): 43 or 86 characters. The
// bytes go in groups of three, each group taken from three equally spaced
// places in an order that turns from group to group, six bits a character,
// low bits first; the one or two bytes left over make the last group.
char* shacrypt_encode(const uint8_t* d, unsigned int size, char* out)
{
    unsigned int groups = size / 3, turn = size == 32 ? 2 : 1;
    for (unsigned int i = 0; i <= groups; ++i) {
        uint32_t w = 0;
        unsigned int chars = 4;
        if (i < groups) {
            for (unsigned int j = 0; j < 3; ++j)
                w = w << 8 | d[i + groups * ((j + i % 3 * turn) % 3)];
        } else {
            w = d[3 * groups];
            chars = size - 3 * groups + 1;
            if (chars == 3)
                w |= static_cast<uint32_t>(d[3 * groups + 1]) << 8;
        }
        for (; chars != 0; --chars, w >>= 6)
            *out++ = ALPHABET[w & 63];
    }
    return out;
}

inline size_t shacrypt_hash_chars(unsigned int size) { return size == 32 ? 43 : 86; }

// Writes the whole hash for st and digest d into out, which has room for
// it; returns the length, without the zero it puts after.
size_t shacrypt_write(char* out, const shacrypt_setting* st, const uint8_t* d)
{
    char* o = out;
    memcpy(o, st->size == 32 ? "$5$" : "$6$", 3);
    o += 3;
    if (st->rounds_given) {
        memcpy(o, ROUNDS_PREFIX, ROUNDS_PREFIX_LEN);
        o += ROUNDS_PREFIX_LEN;
        char digits[10];
        size_t n = 0;
        for (uint32_t r = st->rounds; r != 0; r /= 10)
            digits[n++] = static_cast<char>('0' + r % 10);
        while (n != 0)
            *o++ = digits[--n];
        *o++ = '$';
    }
    memcpy(o, st->salt, st->salt_len);
    o += st->salt_len;
    *o++ = '$';
    o = shacrypt_encode(d, st->size, o);
    *o = '\0';
    return static_cast<size_t>(o - out);
}

// The length of the hash for st, without its zero.
size_t shacrypt_length(const shacrypt_setting* st)
{
    size_t n = 3 + st->salt_len + 1 + shacrypt_hash_chars(st->size);
    if (st->rounds_given) {
        n += ROUNDS_PREFIX_LEN + 1;
        for (uint32_t r = st->rounds; r != 0; r /= 10)
            ++n;
    }
    return n;
}

// Hashes password with st into out (room bytes); 0 when it does not fit or
// the password is too long.
size_t shacrypt_finish(char* out, size_t room, const shacrypt_setting* st, const char* password,
                       size_t len)
{
    if (len > SHACRYPT_PASSWORD_MAX || shacrypt_length(st) >= room)
        return 0;
    uint8_t d[64];
    shacrypt_digest(st, password, len, d);
    return shacrypt_write(out, st, d);
}

} // namespace

bool shacrypt_valid(const char* text, size_t len)
{
    shacrypt_setting st;
    if (!shacrypt_parse(text, len, &st) ||
        st.salt_end - static_cast<size_t>(st.salt - text) > SALT_MAX)
        return false;
    size_t p = st.salt_end, chars = shacrypt_hash_chars(st.size);
    if (p == len || len - p - 1 != chars)
        return false;
    for (size_t i = p + 1; i < len; ++i)
        if (crypt_value(text[i]) < 0)
            return false;
    // The last character holds the top 4 (SHA-256) or 2 (SHA-512) bits of
    // the last group; the rest of its bits are always zero.
    return crypt_value(text[len - 1]) < (st.size == 32 ? 16 : 4);
}

uint32_t shacrypt_rounds(const char* text, size_t len)
{
    shacrypt_setting st;
    return shacrypt_parse(text, len, &st) ? st.rounds : 0;
}

bool shacrypt_check(const char* password, size_t len, const char* text, size_t text_len)
{
    if (len > SHACRYPT_PASSWORD_MAX || !shacrypt_valid(text, text_len))
        return false;
    shacrypt_setting st = {};
    shacrypt_parse(text, text_len, &st);
    uint8_t d[64];
    shacrypt_digest(&st, password, len, d);
    char hash[86];
    size_t chars = static_cast<size_t>(shacrypt_encode(d, st.size, hash) - hash);
    return memory_same(hash, text + text_len - chars, chars);
}

size_t shacrypt_hash(char* out, size_t room, const char* password, size_t len, const char* setting,
                     size_t setting_len)
{
    shacrypt_setting st;
    if (!shacrypt_parse(setting, setting_len, &st))
        return 0;
    return shacrypt_finish(out, room, &st, password, len);
}

size_t shacrypt_make(char* out, size_t room, const char* password, size_t len, const char* setting,
                     size_t setting_len)
{
    shacrypt_setting st;
    char salt[SALT_MAX];
    if (!shacrypt_parse(setting, setting_len, &st))
        return 0;
    st.salt = salt;
    st.salt_len = sizeof salt;
    if (shacrypt_length(&st) >= room || !random_fill(salt, sizeof salt))
        return 0;
    for (char& c : salt)
        c = ALPHABET[static_cast<uchar>(c) & 63]; // 256 is a multiple of 64: uniform
    return shacrypt_finish(out, room, &st, password, len);
}
