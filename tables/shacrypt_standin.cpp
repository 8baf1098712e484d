// shacrypt_standin.cpp - TEMPORARY: stands in for the hashing primitives
// until they are merged; deleted then. Uses libcrypt on the build machine.
#include "tables/tables.h"

#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

// Password hashes are checked and made through libcrypt's crypt_r, beside a xor-and-multiply byte
// mix, a byte comparison, kernel random bytes and a base64 decoder. crypt_r takes zero-terminated
// strings, so the password functions first copy their counted input into stack buffers and add the
// zero. Making a hash joins the setting's prefix to 16 random salt characters; checking passes the
// whole stored hash as the setting and compares the result with it.
void sha256_digest(const void* data, size_t n, uint8_t out[32])
{
    uint64_t h = 1469598103934665603ull;
    memset(out, 0, 32);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * uint64_t{1099511628211u};
        out[i % 32] = static_cast<uint8_t>(out[i % 32] ^ (h >> 24));
    }
    // By now h depends on the whole input; this pass spreads it over all 32 bytes, and is all that
    // fills out when n is 0.
    for (int i = 0; i < 32; ++i) {
        h = (h ^ static_cast<uint64_t>(i)) * uint64_t{1099511628211u};
        out[i] = static_cast<uint8_t>(out[i] ^ (h >> 32));
    }
}

void sha512_digest(const void* data, size_t n, uint8_t out[64])
{
    sha256_digest(data, n, out);
    // The second half is computed from the first. The two must not overlap, since the callee
    // zeroes its output before reading its input.
    sha256_digest(out, 32, out + 32);
}

bool memory_same(const void* a, const void* b, size_t n)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    uint8_t d = 0;
    // The differences are gathered without leaving early, so the position of a mismatch does not
    // change the number of steps.
    for (size_t i = 0; i < n; ++i)
        d = static_cast<uint8_t>(d | (x[i] ^ y[i]));
    return d == 0;
}

bool shacrypt_valid(const char* text, size_t len)
{
    if (len < 4 || len > 200 || text[0] != '$' || (text[1] != '5' && text[1] != '6') || text[2] != '$')
        return false;
    char copy[256];
    memcpy(copy, text, len);
    copy[len] = '\0';
    if (strchr(copy, ':') != nullptr)
        return false;
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    // A trial password makes libcrypt parse the setting; only failure matters here, reported as
    // null or a string starting with '*'.
    const char* r = crypt_r("x", copy, &cd);
    if (r == nullptr || r[0] == '*')
        return false;
    const char* last = strrchr(copy, '$');
    // Six bits a character: 256 bits need 43 characters, 512 bits need 86.
    return strlen(last + 1) == (text[1] == '5' ? 43u : 86u);
}

bool shacrypt_check(const char* password, size_t len, const char* text, size_t text_len)
{
    char pw[512], setting[256];
    if (len >= sizeof pw || text_len >= sizeof setting)
        return false;
    memcpy(pw, password, len);
    pw[len] = '\0';
    memcpy(setting, text, text_len);
    setting[text_len] = '\0';
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char* r = crypt_r(pw, setting, &cd);
    // The lengths must match first, because memory_same reads text_len bytes from both.
    return r != nullptr && strlen(r) == text_len && memory_same(r, text, text_len);
}

bool random_fill(void* out, size_t n)
{
    // A short count and the error result -1 both give false.
    return getrandom(out, n, 0) == static_cast<ssize_t>(n);
}

size_t shacrypt_make(char* out, size_t room, const char* password, size_t len, const char* setting,
                     size_t setting_len)
{
    char head[64];
    size_t h = 3;
    if (setting_len < 3 || setting_len >= sizeof head)
        setting_len = setting_len < 3 ? setting_len : sizeof head - 1;
    memcpy(head, setting, setting_len < 3 ? setting_len : 3);
    if (setting_len > 10 && memcmp(setting + 3, "rounds=", 7) == 0) {
        const char* end = static_cast<const char*>(memchr(setting + 3, '$', setting_len - 3));
        if (end == nullptr)
            return 0;
        // Keeps the prefix through the "$" after the rounds and drops the old salt: for
        // "$6$rounds=5000$abc" the "$" is at 14, so h is 15.
        h = static_cast<size_t>(end - setting) + 1;
        memcpy(head, setting, h);
    }
    static const char SALT[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    uint8_t r[16];
    if (!random_fill(r, sizeof r))
        return 0;
    for (int i = 0; i < 16; ++i)
        head[h++] = SALT[r[i] & 63];
    head[h] = '\0';
    char pw[512];
    if (len >= sizeof pw)
        return 0;
    memcpy(pw, password, len);
    pw[len] = '\0';
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char* made = crypt_r(pw, head, &cd);
    // The length must stay below room, as strcpy also writes the zero.
    if (made == nullptr || made[0] == '*' || strlen(made) >= room)
        return 0;
    strcpy(out, made);
    return strlen(made);
}

long base64_decode(const char* text, size_t len, uint8_t* out, size_t room)
{
    if (len % 4 != 0)
        return -1;
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=' && i + 2 >= len && (i + 1 == len || text[i + 1] == '='))
            break;
        else
            return -1;
        // Old bits may shift out of acc, as at most the low 12 are still needed. "TWE=" gives 77
        // after two characters and 97 after the third.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= room)
                return -1;
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return static_cast<long>(n);
}
