// credentials_fuzz.cpp - the two readers of credentials on any bytes:
// base64_decode, as an Authorization header brings them, and shacrypt_valid,
// as a line of the credentials file brings them.
//
// base64_decode must take exactly the canonical padded encodings (what it
// takes encodes back to the same text, and the encoding of the bytes
// themselves decodes back to them), write only inside its room, and say -1
// when the room is one byte short. shacrypt_valid and shacrypt_rounds must
// agree with a plain model of the hash syntax; a hash it takes at the least rounds must check
// against no other password than the one it was made from, and a new hash
// made with it as setting must be valid and check.
#include "fuzz_support.h"

#include <memory>
#include <regex>
#include <string>

using namespace qbweb_fuzz;

namespace {

std::string base64_encode(const uint8_t* p, size_t n)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t w = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n)
            w |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n)
            w |= p[i + 2];
        s += alphabet[w >> 18 & 63];
        s += alphabet[w >> 12 & 63];
        s += i + 1 < n ? alphabet[w >> 6 & 63] : '=';
        s += i + 2 < n ? alphabet[w & 63] : '=';
    }
    return s;
}

// Decodes text into a heap block of exactly room bytes, so that a write
// past it shows under AddressSanitizer.
long decode_into_exact_room(const std::string& text, size_t room, std::string* out)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[room + 1]);
    long n = base64_decode(text.data(), text.size(), buf.get() + 1, room);
    if (n > 0)
        out->assign(reinterpret_cast<char*>(buf.get() + 1), static_cast<size_t>(n));
    else
        out->clear();
    return n;
}

void check_base64(const std::string& text)
{
    std::string decoded;
    long n = decode_into_exact_room(text, text.size(), &decoded);
    if (n >= 0) {
        fuzz_check(
            base64_encode(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size()) == text,
            "base64_decode took a text that is not the encoding of its bytes");
        std::string again;
        fuzz_check(decode_into_exact_room(text, decoded.size(), &again) == n && again == decoded,
                   "base64_decode failed in exactly the room it needs");
        if (n > 0)
            fuzz_check(decode_into_exact_room(text, decoded.size() - 1, &again) == -1,
                       "base64_decode wrote into too little room");
    }
    std::string encoding =
        base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    fuzz_check(decode_into_exact_room(encoding, text.size(), &decoded) ==
                       static_cast<long>(text.size()) &&
                   decoded == text,
               "base64_decode refused the encoding of bytes");
}

// The hash syntax, plainly: the algorithm, rounds= with digits, a salt of up
// to 16 characters, the hash part of 43 or 86 characters whose last one
// carries 4 or 2 bits. rounds gets the count a check costs.
bool valid_model(const std::string& text, uint32_t* rounds)
{
    static const std::regex syntax("\\$([56])\\$(rounds=([0-9]+)\\$)?([./0-9A-Za-z]{0,16})\\$"
                                   "([./0-9A-Za-z]+)");
    std::smatch m;
    if (!std::regex_match(text, m, syntax))
        return false;
    bool sha256 = m[1] == "5";
    std::string hash = m[5];
    if (hash.size() != (sha256 ? 43u : 86u))
        return false;
    static const std::string alphabet =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (alphabet.find(hash.back()) >= (sha256 ? 16u : 4u))
        return false;
    *rounds = 5000;
    if (m[2].matched) {
        std::string digits = m[3];
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        unsigned long long n = digits.size() > 9 ? 1000000000ull : std::stoull("0" + digits);
        *rounds = static_cast<uint32_t>(n < 1000 ? 1000 : n > 999999999 ? 999999999 : n);
    }
    return true;
}

void check_hash(const std::string& text)
{
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.data(), text.size());
    uint32_t rounds = 0;
    bool valid = shacrypt_valid(exact.get(), text.size());
    fuzz_check(valid == valid_model(text, &rounds), "shacrypt_valid disagrees with the syntax");
    if (!valid)
        return;
    fuzz_check(shacrypt_rounds(exact.get(), text.size()) == rounds,
               "shacrypt_rounds disagrees with the rounds= of a valid hash");
    if (rounds != 1000)
        return; // more rounds than the least cost too much time here
    const char password[] = "pw";
    fuzz_check(!shacrypt_check(password, 2, exact.get(), text.size()) ||
                   !shacrypt_check("px", 2, exact.get(), text.size()),
               "one hash checks against two passwords");
    char made[SHACRYPT_HASH_ROOM];
    size_t n = shacrypt_make(made, sizeof made, password, 2, exact.get(), text.size());
    fuzz_check(n != 0 && shacrypt_valid(made, n) && shacrypt_check(password, 2, made, n) &&
                   !shacrypt_check("px", 2, made, n),
               "a hash made from a valid hash does not check");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    check_base64(text);
    check_hash(text);
    return 0;
}
