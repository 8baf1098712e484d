// sha.cpp - SHA-256 and SHA-512 as small loops, one streaming state for both.
//
// The two differ in word width (32 or 64 bits), rounds (64 or 80) and the
// rotation counts; the buffering, padding and output are shared, with the
// block twice the digest size and the length field an eighth of the block.
#include "tables/tables.h"

#include <cstring>

namespace {

// The first 64 bits of the fractional parts of the cube roots of the first
// 80 primes. SHA-256's constants are the top 32 bits of the first 64.
const uint64_t ROUND[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// The first 64 bits of the fractional parts of the square roots of the
// first 8 primes: SHA-512's start; SHA-256 starts from their top 32 bits.
const uint64_t START[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The word width, rounds and shift counts of one digest. shift holds the
// rotations of the round's two sums (a, then e) and the rotations and shift
// of the schedule's two sums (the word 15 back, then the word 2 back).
struct sha256_kind {
    typedef uint32_t word;
    static constexpr unsigned int rounds = 64;
    static constexpr unsigned char shift[12] = {2, 13, 22, 6, 11, 25, 7, 18, 3, 17, 19, 10};
    static word constant(unsigned int i) { return static_cast<word>(ROUND[i] >> 32); }
};

struct sha512_kind {
    typedef uint64_t word;
    static constexpr unsigned int rounds = 80;
    static constexpr unsigned char shift[12] = {28, 34, 39, 14, 18, 41, 1, 8, 7, 19, 61, 6};
    static word constant(unsigned int i) { return ROUND[i]; }
};

template <unsigned int N, typename W> inline W rotate(W x)
{
    return static_cast<W>(x >> N | x << (8 * sizeof(W) - N));
}

// The sum of the round (I = 0 for a, 3 for e): three rotations.
template <typename K, unsigned int I> inline typename K::word round_sum(typename K::word x)
{
    return rotate<K::shift[I]>(x) ^ rotate<K::shift[I + 1]>(x) ^ rotate<K::shift[I + 2]>(x);
}

// The sum of the schedule (I = 6 for the word 15 back, 9 for the word 2
// back): two rotations and a shift.
template <typename K, unsigned int I> inline typename K::word schedule_sum(typename K::word x)
{
    return rotate<K::shift[I]>(x) ^ rotate<K::shift[I + 1]>(x) ^ (x >> K::shift[I + 2]);
}

// One block (16 big-endian words) into h; SHA-256 keeps its words in the
// low halves. The working words are locals, so they stay in registers.
template <typename K> void sha_block_of(uint64_t* h, const uchar* p)
{
    typedef typename K::word W;
    W w[16];
    for (unsigned int i = 0; i < 16; ++i) {
        w[i] = 0;
        for (unsigned int j = 0; j < sizeof(W); ++j)
            w[i] = static_cast<W>(w[i] << 8 | *p++);
    }
    W a = static_cast<W>(h[0]), b = static_cast<W>(h[1]), c = static_cast<W>(h[2]),
      d = static_cast<W>(h[3]), e = static_cast<W>(h[4]), f = static_cast<W>(h[5]),
      g = static_cast<W>(h[6]), k = static_cast<W>(h[7]);
    for (unsigned int i = 0; i < K::rounds; ++i) {
        if (i >= 16) // the schedule kept as a ring of 16 words
            w[i & 15] = static_cast<W>(w[i & 15] + schedule_sum<K, 6>(w[(i + 1) & 15]) +
                                       w[(i + 9) & 15] + schedule_sum<K, 9>(w[(i + 14) & 15]));
        W t1 = static_cast<W>(k + round_sum<K, 3>(e) + ((e & f) ^ (~e & g)) + K::constant(i) +
                              w[i & 15]);
        W t2 = static_cast<W>(round_sum<K, 0>(a) + ((a & b) ^ (a & c) ^ (b & c)));
        k = g;
        g = f;
        f = e;
        e = static_cast<W>(d + t1);
        d = c;
        c = b;
        b = a;
        a = static_cast<W>(t1 + t2);
    }
    const W v[8] = {a, b, c, d, e, f, g, k};
    for (unsigned int i = 0; i < 8; ++i)
        h[i] = static_cast<W>(h[i] + v[i]);
}

inline void sha_block(sha_state* s, const uchar* p)
{
    if (s->size == 32)
        sha_block_of<sha256_kind>(s->h, p);
    else
        sha_block_of<sha512_kind>(s->h, p);
}

} // namespace

void sha_start(sha_state* s, unsigned int size)
{
    s->size = size;
    s->length = 0;
    for (unsigned int i = 0; i < 8; ++i)
        s->h[i] = size == 32 ? START[i] >> 32 : START[i];
}

void sha_add(sha_state* s, const void* data, size_t n)
{
    if (n == 0)
        return; // data may be null then, and memcpy must not see a null
    const uchar* p = static_cast<const uchar*>(data);
    size_t block = 2 * s->size;
    size_t used = static_cast<size_t>(s->length) & (block - 1); // block: 64 or 128
    s->length += n;
    if (used != 0) {
        size_t take = block - used < n ? block - used : n;
        memcpy(s->block + used, p, take);
        p += take;
        n -= take;
        if (used + take < block)
            return;
        sha_block(s, s->block);
    }
    for (; n >= block; p += block, n -= block)
        sha_block(s, p);
    if (n != 0)
        memcpy(s->block, p, n);
}

void sha_end(sha_state* s, uint8_t* out)
{
    size_t block = 2 * s->size;
    size_t used = static_cast<size_t>(s->length) & (block - 1); // block: 64 or 128
    size_t field = block / 8; // bytes of the length at the end of the last block
    uint64_t bits = s->length * 8;
    s->block[used++] = 0x80;
    if (used > block - field) {
        memset(s->block + used, 0, block - used);
        sha_block(s, s->block);
        used = 0;
    }
    memset(s->block + used, 0, block - used);
    for (size_t i = 1; i <= 8; ++i, bits >>= 8)
        s->block[block - i] = static_cast<uchar>(bits);
    sha_block(s, s->block);
    unsigned int word = s->size / 8;
    for (unsigned int i = 0; i < s->size; ++i)
        out[i] = static_cast<uint8_t>(s->h[i / word] >> (8 * (word - 1 - i % word)));
}

namespace {

void sha_digest(unsigned int size, const void* data, size_t n, uint8_t* out)
{
    sha_state s;
    sha_start(&s, size);
    sha_add(&s, data, n);
    sha_end(&s, out);
}

} // namespace

void sha256_digest(const void* data, size_t n, uint8_t out[32]) { sha_digest(32, data, n, out); }

void sha512_digest(const void* data, size_t n, uint8_t out[64]) { sha_digest(64, data, n, out); }

bool memory_same(const void* a, const void* b, size_t n)
{
    const uchar* p = static_cast<const uchar*>(a);
    const uchar* q = static_cast<const uchar*>(b);
    volatile uchar diff = 0; // kept in memory: no early way out of the loop
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<uchar>(diff | (p[i] ^ q[i]));
    return diff == 0;
}
