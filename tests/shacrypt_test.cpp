// Digests and password hashes: SHA-256 and SHA-512 against known answers
// (the padding edges included, and the same message fed in pieces), the
// SHA-crypt hashes against their published vectors, the hash syntax that
// the credentials file is held to, new hashes that check again, base64 as
// HTTP Basic sends it, the constant-time comparison and the kernel's random
// bytes.
#include "tables/tables.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<linux/seccomp.h>) && __has_include(<linux/filter.h>)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#define QBWEB_HAVE_SECCOMP 1
#else
#define QBWEB_HAVE_SECCOMP 0
#endif

#include <gtest/gtest.h>

namespace {

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string digest_of(unsigned int size, const std::string& m)
{
    uint8_t out[64];
    if (size == 32)
        sha256_digest(m.data(), m.size(), out);
    else
        sha512_digest(m.data(), m.size(), out);
    return hex(out, size);
}

// n bytes that differ from place to place, so that a byte taken from the
// wrong place of a block changes the digest.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + 1) & 255);
    return s;
}

const struct {
    const char* what;
    std::string message;
    const char* sha256;
    const char* sha512;
} DIGESTS[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    // Where the 0x80 and the length field fall: in the last block, just
    // too late for it, or at the start of the next one.
    {"55 bytes", pattern(55), "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe",
     "44f6d40f3dc121a98043a1771d55650d64a6f196078beedd9c6ca6fe73011666"
     "88bf9b5cb4c5057df7345665ef7f1a4ffddd0743615d9ececca811d304e2afd3"},
    {"56 bytes", pattern(56), "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5",
     "acf4d3a552c68dc641082395cf73955b7a496e67e4b7968e3d3154367f9ca548"
     "b7b90e82d35bdc63c5abba19a5d8cd24ac3626c55219f311afea1c3c164a891b"},
    {"63 bytes", pattern(63), "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3",
     "12a188bdf4206eb6e7e7ab95a803fd7c748ffc87bf6a6f38dad0d6365913ab9a"
     "d147954ca19dfeafec3003e5e11d55e94636d498ba158c565e55a02f7582e21b"},
    {"64 bytes", pattern(64), "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b",
     "1df51ad9960b51cd1d186dc402e9070ead3d517047225dee450a3d0a6a85c2e3"
     "3759bea36f40ab8ef53360529e8a49fb83e9d9d2f03d49be1faa06c3054925f7"},
    {"65 bytes", pattern(65), "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9",
     "41cc6f2864cd22b09a09761b0580f0a0137ff44f96718fb62a7680fcfb8ed760"
     "103d469e4ab2c9f08d3d4996eea86ecf5ed9e944849d11a7b40e391146b8d655"},
    {"111 bytes", pattern(111), "1796402e8fc028fc1d3a61e3e4cac839872632c2d7b381cbd802d0768f5cfd13",
     "3dfde1184fd99f233f98be4250f4edb9b535157909b668334370742204d97e04"
     "7f1fd6a74bb5ba447f337286f421d9af957811f7ef62a458771457da126cb65e"},
    {"112 bytes", pattern(112), "e19b57d2618b2898cb915bf2be9bf558f761faa651cd6c5f892610750714dea4",
     "acc96c509e6d01787330a4c6a241e2cda9dcc2529dbe4288dbbcc3812133233c"
     "4698831127cf6ed0b333632b22715a5ce53a0a1002a684367b71c98aa6d1d900"},
    {"119 bytes", pattern(119), "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66",
     "12f1c8b26f4083a41aefaf4c19ae5fd696d1c03700a3ccf6a087c33331ef7330"
     "cd27a480e6101a2399af3dc3a896f0906266494bc41e35ab537eda0bbc883bee"},
    {"120 bytes", pattern(120), "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20",
     "f651a21be2bab69bd863618a08977a846cdf0a65692b2ac191aa5285dfd8258c"
     "6b0167d5e624ed35d24b10f4f9e06ac2345634ec65d3e0a0e641732a49264357"},
    {"127 bytes", pattern(127), "44480fb9672845177f5368a08b69ea263275f2a5ec42e06a933370fe0d2968a4",
     "a315910cb7812a8e66d87c0c49a42d93dbe97bf0240ee995792292c529256d93"
     "f40199a59b3f6266343f302651fea1589e2040a2f3756126d3fe4f421a72079d"},
    {"128 bytes", pattern(128), "e462c130fef8c97e34f7dc3ff3ad2f8b3533ab849af21c10531552a2852387a4",
     "31f33a52b36dc2e70c83b604fa999a5cabf33bf70e4556fbed7bff10870c1b7b"
     "241dd3f15d1ade24599f068fc58ab51e0028b0f0c98895c23358e8dee032ce06"},
    {"129 bytes", pattern(129), "aa7ea4e8bf89146aeb67ff195fd8182a0e504c9d580aa7af8d2c862e14b98405",
     "748fec3280c9165199f8c260e87eea61cbbe1b23ef1567c220df65b37e3fcced"
     "15fa7f63c9a381fde38ddd4eb2b09b67f77d03c5e0a639b487e8c48343590c97"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(ShaDigest, KnownAnswers)
{
    for (const auto& c : DIGESTS) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.sha256, digest_of(32, c.message));
        EXPECT_EQ(c.sha512, digest_of(64, c.message));
    }
}

// The same messages added in pieces of every awkward size: pieces that
// fill a partial block exactly, cross a block, or are empty.
TEST(ShaDigest, PiecesGiveTheWholeMessagesDigest)
{
    const size_t pieces[] = {0, 3, 55, 63, 64, 65, 127, 128, 129, 1000};
    for (const auto& c : DIGESTS) {
        for (size_t piece : pieces) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            for (unsigned int size : {32u, 64u}) {
                sha_state s;
                sha_start(&s, size);
                size_t at = 0;
                for (size_t k = 0; at < c.message.size(); ++k) {
                    // An empty piece every third time, and the given size
                    // (0: single bytes) in between.
                    size_t n = k % 3 == 2 ? 0 : piece == 0 ? 1 : piece;
                    n = std::min(n, c.message.size() - at);
                    sha_add(&s, c.message.data() + at, n);
                    at += n;
                }
                uint8_t out[64];
                sha_end(&s, out);
                EXPECT_EQ(size == 32 ? c.sha256 : c.sha512, hex(out, size));
            }
        }
    }
}

// The digest may be written over the bytes it was made from, as the hash
// rounds do.
TEST(ShaDigest, EndsIntoItsOwnInput)
{
    for (unsigned int size : {32u, 64u}) {
        uint8_t buf[64];
        memcpy(buf, "abc", 3);
        sha_state s;
        sha_start(&s, size);
        sha_add(&s, buf, 3);
        sha_end(&s, buf);
        EXPECT_EQ(size == 32 ? DIGESTS[1].sha256 : DIGESTS[1].sha512, hex(buf, size));
    }
}

// The vectors published with the algorithm's description, for both digests.
const struct {
    const char* setting;
    const char* password;
    const char* hash;
} VECTORS[] = {
    {"$5$saltstring", "Hello world!", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
    {"$6$saltstring", "Hello world!",
     "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfa"
     "S35inz1"},
    {"$5$rounds=10000$saltstringsaltstring", "Hello world!",
     "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"},
    {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
     "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZ"
     "eHBy/YTBmSK6H9qs/y3RnOaw5v."},
    {"$5$rounds=5000$toolongsaltstring", "This is just a test",
     "$5$rounds=5000$toolongsaltstrin$Un/5jzAHMgOGZ5.mWJpuVolil07guHPvOW8mGRcvxa5"},
    {"$6$rounds=5000$toolongsaltstring", "This is just a test",
     "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYc"
     "z/e1JSbq3y6JMxxl8audkUEm0"},
    {"$5$rounds=1400$anotherlongsaltstring",
     "a very much longer text to encrypt.  This one even stretches over morethan one line.",
     "$5$rounds=1400$anotherlongsalts$Rx.j8H.h8HjEDGomFU8bDkXm3XIUnzyxf12oP84Bnq1"},
    {"$6$rounds=1400$anotherlongsaltstring",
     "a very much longer text to encrypt.  This one even stretches over morethan one line.",
     "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0o"
     "SwbtEW7o7UmJEiDwGqd8p4ur1"},
    {"$5$rounds=77777$short", "we have a short salt string but not a short password",
     "$5$rounds=77777$short$JiO1O3ZpDAxGJeaDIuqCoEFysAe1mZNJRs3pw0KQRd/"},
    {"$6$rounds=77777$short", "we have a short salt string but not a short password",
     "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcG"
     "ZelFl5CxtgfiAc0"},
    {"$5$rounds=123456$asaltof16chars..", "a short string",
     "$5$rounds=123456$asaltof16chars..$gP3VQ/6X7UUEW3HkBn2w1/Ptq2jxPyzV/cZKmF/wJvD"},
    {"$6$rounds=123456$asaltof16chars..", "a short string",
     "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu.Ec6ycULevoBK25"
     "fs2xXgMNrCzIMVcgEJAstJeonj1"},
    {"$5$rounds=10$roundstoolow", "the minimum number is still observed",
     "$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC"},
    {"$6$rounds=10$roundstoolow", "the minimum number is still observed",
     "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQp"
     "yUNGc0dqbpBYYBaHHrsX."},
    // Beyond the published ones: the longest password taken, an empty
    // password and salt, and bytes beyond ASCII.
    {"$5$rounds=1000$ab", nullptr, "$5$rounds=1000$ab$idFidLpyBMXZT/ICrgEEPYktNm9AgRRw.3CgR6aGU0D"},
    {"$5$rounds=1000$", "", "$5$rounds=1000$$jAQ1NZgJkatmWyAsK0NxDcSXTB41aRCrTggwkNbBkXA"},
    {"$6$rounds=1000$x", "\xc3\xbf",
     "$6$rounds=1000$x$wwo1DntcMmIXAk.dgtuu/id/"
     "fBTjIxm0u10.rxSKEwfMBRxjsEpn3grnrTKvD12MrfV5EReFr4Jlo"
     "TzfYL9sm/"},
};

std::string vector_password(const char* password)
{
    return password != nullptr ? password : std::string(SHACRYPT_PASSWORD_MAX, 'x');
}

TEST(Shacrypt, PublishedVectors)
{
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.setting);
        std::string password = vector_password(v.password);
        char out[SHACRYPT_HASH_ROOM];
        memset(out, 'Z', sizeof out);
        size_t n = shacrypt_hash(out, sizeof out, password.data(), password.size(), v.setting,
                                 strlen(v.setting));
        EXPECT_EQ(std::string(v.hash), std::string(out, n));
        EXPECT_EQ('\0', out[n]);
        EXPECT_EQ(strlen(v.hash), n);

        EXPECT_TRUE(shacrypt_valid(v.hash, strlen(v.hash)));
        EXPECT_TRUE(shacrypt_check(password.data(), password.size(), v.hash, strlen(v.hash)));
    }
}

TEST(Shacrypt, OtherPasswordsFail)
{
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.setting);
        std::string password = vector_password(v.password);
        std::vector<std::string> others = {
            password + "x",
            password.substr(0, password.size() / 2),
            std::string(password).append(1, '\0'),
        };
        if (!password.empty()) {
            others.push_back(password);
            others.back()[0] = static_cast<char>(password[0] ^ 1); // one bit of one byte
        }
        for (const auto& other : others) {
            if (other != password) {
                EXPECT_FALSE(shacrypt_check(other.data(), other.size(), v.hash, strlen(v.hash)))
                    << "password of " << other.size() << " bytes";
            }
        }
    }
}

// A hash that says fewer rounds than the least is checked with the least,
// as it was made; one of a higher count is checked with that count.
TEST(Shacrypt, RoundsInTheHashAreTheRoundsChecked)
{
    const char* password = "the minimum number is still observed";
    std::string clamped = "$5$rounds=10$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC";
    EXPECT_TRUE(shacrypt_check(password, strlen(password), clamped.data(), clamped.size()));
    std::string other = "$5$rounds=1001$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC";
    EXPECT_FALSE(shacrypt_check(password, strlen(password), other.data(), other.size()));
    std::string no_rounds = "$5$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC";
    EXPECT_FALSE(shacrypt_check(password, strlen(password), no_rounds.data(), no_rounds.size()));
}

TEST(ShacryptRounds, ClampsAndDefaults)
{
    struct {
        std::string text;
        uint32_t rounds; // 0: malformed
    } const cases[] = {
        {"$5$", 5000},
        {"$6$saltstring$" + std::string(86, '.'), 5000},
        {"$5$rounds=5000$", 5000},
        {"$5$rounds=1000$salt", 1000},
        {"$6$rounds=1001$", 1001},
        {"$5$rounds=999$", 1000},
        {"$5$rounds=0$", 1000},
        {"$5$rounds=123456$asaltof16chars..$x", 123456},
        {"$5$rounds=999999999$", 999999999},
        {"$5$rounds=1000000000$", 999999999},
        {"$5$rounds=4294967296$", 999999999}, // 2^32, which wraps to 0 in 32 bits
        {"$5$rounds=9999999999$", 999999999},
        {"$6$rounds=99999999999999999999999999$", 999999999},
        {"$5$rounds=00000000000000001234$", 1234},
        {"$5$rounds=$", 0},
        {"$5$rounds=12", 0},
        {"$5$rounds=-5$", 0},
        {"$4$", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.rounds, shacrypt_rounds(c.text.data(), c.text.size()));
    }
}

TEST(Shacrypt, PasswordLengthHasALimit)
{
    std::string longest(SHACRYPT_PASSWORD_MAX, 'x');
    std::string too_long(SHACRYPT_PASSWORD_MAX + 1, 'x');
    const char* hash = "$5$rounds=1000$ab$idFidLpyBMXZT/ICrgEEPYktNm9AgRRw.3CgR6aGU0D";
    EXPECT_TRUE(shacrypt_check(longest.data(), longest.size(), hash, strlen(hash)));
    EXPECT_FALSE(shacrypt_check(too_long.data(), too_long.size(), hash, strlen(hash)));
    char out[SHACRYPT_HASH_ROOM];
    EXPECT_EQ(0u, shacrypt_hash(out, sizeof out, too_long.data(), too_long.size(), "$5$ab", 5));
    EXPECT_EQ(0u, shacrypt_make(out, sizeof out, too_long.data(), too_long.size(), "$5$", 3));
}

// An empty password may come as a null pointer; nothing reads through it.
TEST(Shacrypt, EmptyPasswordMayBeNull)
{
    const char* hash = "$5$rounds=1000$$jAQ1NZgJkatmWyAsK0NxDcSXTB41aRCrTggwkNbBkXA";
    EXPECT_TRUE(shacrypt_check(nullptr, 0, hash, strlen(hash)));
    char out[SHACRYPT_HASH_ROOM];
    EXPECT_EQ(strlen(hash), shacrypt_hash(out, sizeof out, nullptr, 0, "$5$rounds=1000$", 15));
    EXPECT_EQ(std::string(hash), out);
    size_t n = shacrypt_make(out, sizeof out, nullptr, 0, "$6$", 3);
    ASSERT_NE(0u, n);
    EXPECT_TRUE(shacrypt_check("", 0, out, n));
    uint8_t d[32];
    sha256_digest(nullptr, 0, d);
    EXPECT_EQ(DIGESTS[0].sha256, hex(d, sizeof d));
    EXPECT_EQ(0, base64_decode(nullptr, 0, nullptr, 0));
}

const std::string H43 = "5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5";
const std::string H86 =
    "svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";

TEST(ShacryptValid, TakesWellFormedHashesOnly)
{
    struct {
        const char* what;
        std::string text;
        bool valid;
    } const cases[] = {
        {"sha-256", "$5$saltstring$" + H43, true},
        {"sha-512", "$6$saltstring$" + H86, true},
        {"rounds", "$5$rounds=5000$saltstring$" + H43, true},
        {"rounds below the least", "$5$rounds=10$saltstring$" + H43, true},
        {"rounds beyond the most", "$6$rounds=99999999999999999999$s$" + H86, true},
        {"rounds with leading zeros", "$5$rounds=0005000$s$" + H43, true},
        {"16-character salt", "$5$asaltof16chars..$" + H43, true},
        {"empty salt", "$5$$" + H43, true},
        {"every salt character", "$6$./09AZaz$" + H86, true},
        {"empty", "", false},
        {"prefix only", "$5$", false},
        {"other algorithm", "$1$saltstring$" + H43, false},
        {"no leading $", "5$saltstring$" + H43, false},
        {"17-character salt", "$5$saltstringsaltstr$" + H43, false},
        {"salt outside the alphabet", "$5$salt-string$" + H43, false},
        {"no hash part", "$5$saltstring", false},
        {"empty hash part", "$5$saltstring$", false},
        {"sha-512 length for $5$", "$5$saltstring$" + H86, false},
        {"sha-256 length for $6$", "$6$saltstring$" + H43, false},
        {"one character short", "$5$saltstring$" + H43.substr(1), false},
        {"one character long", "$5$saltstring$" + H43 + "a", false},
        {"hash outside the alphabet", "$5$saltstring$" + H43.substr(0, 20) + "+" + H43.substr(21),
         false},
        {"spare bits set, sha-256", "$5$saltstring$" + H43.substr(0, 42) + "E", false},
        {"spare bits set, sha-512", "$6$saltstring$" + H86.substr(0, 85) + "2", false},
        {"highest last character, sha-256", "$5$saltstring$" + H43.substr(0, 42) + "D", true},
        {"highest last character, sha-512", "$6$saltstring$" + H86.substr(0, 85) + "1", true},
        {"trailing newline", "$5$saltstring$" + H43 + "\n", false},
        {"zero inside", std::string("$5$salt\0string$", 15) + H43, false},
        {"rounds without digits", "$5$rounds=$saltstring$" + H43, false},
        {"rounds with a sign", "$5$rounds=+5000$saltstring$" + H43, false},
        {"rounds with a blank", "$5$rounds= 5000$saltstring$" + H43, false},
        {"rounds not ended by $", "$5$rounds=5000", false},
        {"rounds then letters", "$5$rounds=5000x$saltstring$" + H43, false},
        {"rounds in capitals", "$5$ROUNDS=5000$saltstring$" + H43, false},
        {"extra field", "$5$saltstring$" + H43 + "$", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An exactly sized copy: a read past the end shows under ASan.
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        memcpy(text.get(), c.text.data(), c.text.size());
        EXPECT_EQ(c.valid, shacrypt_valid(text.get(), c.text.size())) << c.text;
        if (!c.valid) {
            EXPECT_FALSE(shacrypt_check("Hello world!", 12, text.get(), c.text.size()));
        }
    }
    // The characters just outside each range of the alphabet, and bytes
    // that are negative where char is signed, in the salt and in the hash.
    for (char c : std::string("-:@[`{\x80\xae\xff")) {
        SCOPED_TRACE(static_cast<int>(static_cast<uchar>(c)));
        std::string salt = "$5$salt" + std::string(1, c) + "$" + H43;
        std::string hash = "$5$saltstring$" + H43.substr(0, 10) + c + H43.substr(11);
        EXPECT_FALSE(shacrypt_valid(salt.data(), salt.size()));
        EXPECT_FALSE(shacrypt_valid(hash.data(), hash.size()));
    }
    // A valid hash read only up to a shorter length is not valid.
    std::string whole = "$5$saltstring$" + H43;
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(shacrypt_valid(whole.data(), n)) << n << " bytes";
}

TEST(ShacryptMake, NewHashesCheckAndKeepTheSetting)
{
    struct {
        const char* setting;
        const char* prefix; // of the new hash, before its salt
    } const cases[] = {
        {"$5$", "$5$"},
        {"$6$", "$6$"},
        {"$5$rounds=1000$", "$5$rounds=1000$"},
        {"$6$rounds=1200$", "$6$rounds=1200$"},
        {"$5$rounds=999$", "$5$rounds=1000$"},
        {"$5$rounds=1000$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5",
         "$5$rounds=1000$"},
        {"$6$saltstring", "$6$"},
    };
    const std::string password = "correct horse";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        char a[SHACRYPT_HASH_ROOM], b[SHACRYPT_HASH_ROOM];
        size_t na = shacrypt_make(a, sizeof a, password.data(), password.size(), c.setting,
                                  strlen(c.setting));
        size_t nb = shacrypt_make(b, sizeof b, password.data(), password.size(), c.setting,
                                  strlen(c.setting));
        ASSERT_NE(0u, na);
        ASSERT_NE(0u, nb);
        std::string hash(a, na);
        EXPECT_EQ('\0', a[na]);
        size_t prefix = strlen(c.prefix);
        EXPECT_EQ(c.prefix, hash.substr(0, prefix));
        size_t salt_end = hash.find('$', prefix);
        ASSERT_EQ(prefix + 16, salt_end) << hash;
        EXPECT_EQ(std::string::npos,
                  hash.substr(prefix, 16)
                      .find_first_not_of(
                          "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
            << hash;
        EXPECT_TRUE(shacrypt_valid(a, na)) << hash;
        EXPECT_TRUE(shacrypt_check(password.data(), password.size(), a, na)) << hash;
        EXPECT_FALSE(shacrypt_check("correct horsf", password.size(), a, na)) << hash;
        EXPECT_TRUE(shacrypt_check(password.data(), password.size(), b, nb));
        EXPECT_NE(hash.substr(prefix, 16), std::string(b + prefix, 16)) << "the same salt twice";
        // The same hash again from the new hash as setting: its salt is kept.
        char again[SHACRYPT_HASH_ROOM];
        size_t n = shacrypt_hash(again, sizeof again, password.data(), password.size(), a, na);
        EXPECT_EQ(hash, std::string(again, n));
    }
}

TEST(ShacryptMake, RefusesSmallRoomAndMalformedSettings)
{
    const char* password = "pw";
    struct {
        const char* setting;
        size_t length; // of the new hash
        bool make;     // false: too slow to make, only the room is checked
    } const fits[] = {
        {"$5$", 3 + 16 + 1 + 43, true},
        {"$6$rounds=1000$", 15 + 16 + 1 + 86, true},
        {"$6$rounds=999999999$", 20 + 16 + 1 + 86, false},
    };
    for (const auto& c : fits) {
        SCOPED_TRACE(c.setting);
        if (c.make) {
            std::vector<char> out(c.length + 1, 'Z');
            EXPECT_EQ(c.length, shacrypt_make(out.data(), out.size(), password, 2, c.setting,
                                              strlen(c.setting)));
            EXPECT_EQ('\0', out[c.length]);
        }
        std::vector<char> small(c.length, 'Z');
        EXPECT_EQ(0u, shacrypt_make(small.data(), small.size(), password, 2, c.setting,
                                    strlen(c.setting)));
        EXPECT_EQ(std::string(c.length, 'Z'), std::string(small.begin(), small.end()))
            << "wrote into too little room";
    }
    EXPECT_EQ(SHACRYPT_HASH_ROOM, fits[2].length + 1) << "room for the longest hash";

    const char* malformed[] = {
        "", "$", "$5", "$7$", "5$", "$5$rounds=", "$5$rounds=1000", "$5$rounds=x$", "$5$bad salt",
    };
    for (const char* setting : malformed) {
        SCOPED_TRACE(setting);
        char out[SHACRYPT_HASH_ROOM];
        EXPECT_EQ(0u, shacrypt_make(out, sizeof out, password, 2, setting, strlen(setting)));
        EXPECT_EQ(0u, shacrypt_hash(out, sizeof out, password, 2, setting, strlen(setting)));
    }
}

TEST(ShacryptHash, NeedsRoomForTheZero)
{
    const auto& v = VECTORS[0];
    size_t length = strlen(v.hash);
    std::vector<char> exact(length + 1);
    EXPECT_EQ(length, shacrypt_hash(exact.data(), exact.size(), v.password, strlen(v.password),
                                    v.setting, strlen(v.setting)));
    std::vector<char> small(length, 'Z');
    EXPECT_EQ(0u, shacrypt_hash(small.data(), small.size(), v.password, strlen(v.password),
                                v.setting, strlen(v.setting)));
    EXPECT_EQ(std::string(length, 'Z'), std::string(small.begin(), small.end()));
}

TEST(Base64Decode, DecodesStandardPaddedBase64)
{
    struct {
        const char* what;
        std::string text;
        long result; // decoded length, or -1
        std::string decoded;
    } const cases[] = {
        {"empty", "", 0, ""},
        {"one byte", "Zg==", 1, "f"},
        {"two bytes", "Zm8=", 2, "fo"},
        {"three bytes", "Zm9v", 3, "foo"},
        {"four bytes", "Zm9vYg==", 4, "foob"},
        {"five bytes", "Zm9vYmE=", 5, "fooba"},
        {"six bytes", "Zm9vYmFy", 6, "foobar"},
        {"credentials", "dXNlcjpwYXNzIHdvcmQ=", 14, "user:pass word"},
        {"+ and /", "+vv8/f7/", 6, "\xfa\xfb\xfc\xfd\xfe\xff"},
        {"zero bytes", "AAA=", 2, std::string(2, '\0')},
        {"no padding", "Zg", -1, ""},
        {"short padding", "Zg=", -1, ""},
        {"three pads", "Z===", -1, ""},
        {"only pads", "====", -1, ""},
        {"pad inside", "Zg==Zm8=", -1, ""},
        {"pad then character", "Zm=v", -1, ""},
        {"spare bits set, one pad", "Zm9=", -1, ""},
        {"spare bits set, two pads", "Zh==", -1, ""},
        {"url alphabet", "-_-_", -1, ""},
        {"blank", "Zm9v YmFy", -1, ""},
        {"line end", "Zm9v\r\n", -1, ""},
        {"zero byte", std::string("Zm\0v", 4), -1, ""},
        {"high-bit byte", "Zm9\xc3", -1, ""},
        {"one character", "Z", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]); // read past the end shows
        memcpy(text.get(), c.text.data(), c.text.size());
        uint8_t out[16];
        memset(out, 0xAB, sizeof out);
        long n = base64_decode(text.get(), c.text.size(), out, sizeof out);
        EXPECT_EQ(c.result, n);
        if (n >= 0) {
            EXPECT_EQ(c.decoded, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
            EXPECT_EQ(0xAB, out[n]) << "wrote past the decoded bytes";
        }
    }
}

TEST(Base64Decode, NeedsRoomForEveryByte)
{
    const char* text = "Zm9vYmE="; // "fooba"
    for (size_t room = 0; room <= 6; ++room) {
        SCOPED_TRACE(room);
        std::vector<uint8_t> out(room + 1, 0xAB);
        long n = base64_decode(text, strlen(text), out.data(), room);
        EXPECT_EQ(room >= 5 ? 5 : -1, n);
        EXPECT_EQ(0xAB, out[room]) << "wrote past the room";
    }
}

TEST(MemorySame, ComparesEveryByte)
{
    struct {
        const char* what;
        std::string a, b;
        bool same;
    } const cases[] = {
        {"empty", "", "", true},
        {"equal", "secret hash", "secret hash", true},
        {"first byte differs", "xecret hash", "secret hash", false},
        {"last byte differs", "secret hasx", "secret hash", false},
        {"one bit of the middle", "secreu hash", "secret hash", false},
        {"high bit", "\x80", std::string(1, '\0'), false},
        {"zero bytes", std::string(4, '\0'), std::string(4, '\0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.a.size(), c.b.size());
        EXPECT_EQ(c.same, memory_same(c.a.data(), c.b.data(), c.a.size()));
    }
    EXPECT_TRUE(memory_same("ab", "ac", 1)) << "only n bytes count";
}

TEST(RandomFill, FillsEveryByte)
{
    // Any byte left as it was would be zero in both of two 4096-byte reads
    // in the same place; real random bytes do that about 16 times.
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(random_fill(a.data(), a.size()));
    ASSERT_TRUE(random_fill(b.data(), b.size()));
    EXPECT_NE(a, b);
    size_t both_zero = 0;
    for (size_t i = 0; i < a.size(); ++i)
        both_zero += a[i] == 0 && b[i] == 0;
    EXPECT_LT(both_zero, 200u);
    EXPECT_TRUE(random_fill(a.data(), 0));
}

// A kernel without getrandom answers ENOSYS; the bytes come from
// /dev/urandom then. A child process with a filter that makes getrandom
// fail so shows it.
TEST(RandomFill, FallsBackToUrandomWithoutGetrandom)
{
#if QBWEB_HAVE_SECCOMP && defined(SYS_getrandom)
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]),
                                     code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(77);
        uint8_t probe;
        if (syscall(SYS_getrandom, &probe, 1, 0) != -1 || errno != ENOSYS)
            _exit(77); // the filter did not reach the call (an emulator's own system calls)
        uint8_t a[64] = {0}, b[64] = {0};
        if (!random_fill(a, sizeof a) || !random_fill(b, sizeof b))
            _exit(1);
        _exit(memcmp(a, b, sizeof a) != 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(0, WEXITSTATUS(status));
#else
    GTEST_SKIP() << "no system call filter here";
#endif
}

} // namespace
