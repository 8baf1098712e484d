// Unit tests of the DER writer and of the certificate made from it: every
// length form at its edges, nesting, each way of failing without a byte
// outside the buffer, and a made certificate read back by the TLS
// library's own decoder with its signature checked.
#include <cstring>
#include <vector>

#include "tls/tls.h"

#include <gtest/gtest.h>

namespace {

// The header of an element of n content bytes, as DER writes it.
std::vector<uint8_t> header(uint8_t tag, size_t n)
{
    if (n < 0x80)
        return {tag, static_cast<uint8_t>(n)};
    if (n < 0x100)
        return {tag, 0x81, static_cast<uint8_t>(n)};
    return {tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

TEST(TlsDer, LengthsInTheirShortestFormPrimitiveAndConstructed)
{
    const size_t sizes[] = {0, 1, 127, 128, 255, 256, 1000, 65535};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> content(n, 0x5a);
        std::vector<uint8_t> expected = header(0x04, n);
        expected.insert(expected.end(), content.begin(), content.end());

        std::vector<uint8_t> out(expected.size() + 8, 0xee);
        tls_der w;
        tls_der_init(&w, out.data(), out.size());
        tls_der_put(&w, 0x04, content.data(), n);
        ASSERT_EQ(tls_der_end(&w), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        EXPECT_EQ(out[expected.size()], 0xee); // nothing written past the element

        // The same bytes wrapped in a SEQUENCE that is opened before them:
        // the content moves up by the header's size when it is closed.
        std::vector<uint8_t> wrapped = header(0x30, expected.size());
        wrapped.insert(wrapped.end(), expected.begin(), expected.end());
        if (wrapped.size() - 4 > 0xffff) {
            continue; // beyond the writer's two-byte lengths: see FailsAndStaysFailed
        }
        std::vector<uint8_t> out2(wrapped.size());
        tls_der_init(&w, out2.data(), out2.size());
        tls_der_open(&w, 0x30);
        tls_der_put(&w, 0x04, content.data(), n);
        tls_der_close(&w);
        ASSERT_EQ(tls_der_end(&w), wrapped.size());
        EXPECT_EQ(out2, wrapped);
    }
}

TEST(TlsDer, NestedElementsCloseInnermostFirst)
{
    uint8_t out[32];
    tls_der w;
    tls_der_init(&w, out, sizeof out);
    tls_der_open(&w, 0x30);
    tls_der_open(&w, 0x31);
    tls_der_put(&w, 0x02, "\x01", 1);
    tls_der_close(&w);
    tls_der_raw(&w, "\x05\x00", 2);
    tls_der_open(&w, 0xa0);
    tls_der_close(&w);
    tls_der_close(&w);
    const uint8_t expected[] = {0x30, 0x09, 0x31, 0x03, 0x02, 0x01, 0x01, 0x05, 0x00, 0xa0, 0x00};
    ASSERT_EQ(tls_der_end(&w), sizeof expected);
    EXPECT_EQ(memcmp(out, expected, sizeof expected), 0);
}

// Each way the writer fails: the result is 0, later calls change nothing,
// and no byte beyond the buffer is touched (the buffers are exactly sized
// heap blocks, so AddressSanitizer sees a stray write).
TEST(TlsDer, FailsAndStaysFailed)
{
    struct Case {
        const char* what;
        size_t room;
        int steps;   // 0: content of 20 bytes in a SEQUENCE
        bool sticky; // later calls change nothing
    };
    const Case cases[] = {
        {"no room for the content", 10, 0, true},
        {"no room for the length once closed", 23, 0, true}, // 1 + 2 + 20 fit, the length not
        {"a close with nothing open", 64, 1, true},
        {"an element left open", 64, 2, false},
        {"deeper than the writer keeps", 64, 3, true},
        {"a length of three bytes", 70000, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.room);
        tls_der w;
        tls_der_init(&w, out.data(), out.size());
        uint8_t twenty[20] = {};
        switch (c.steps) {
        case 0:
            tls_der_open(&w, 0x30);
            tls_der_put(&w, 0x04, twenty, sizeof twenty);
            tls_der_close(&w);
            break;
        case 1:
            tls_der_close(&w);
            break;
        case 2:
            tls_der_open(&w, 0x30);
            break;
        case 3:
            for (unsigned i = 0; i <= TLS_DER_DEPTH; ++i)
                tls_der_open(&w, 0x30);
            for (unsigned i = 0; i <= TLS_DER_DEPTH; ++i)
                tls_der_close(&w);
            break;
        case 4: {
            std::vector<uint8_t> big(65536);
            tls_der_open(&w, 0x30);
            tls_der_raw(&w, big.data(), big.size() - 10);
            tls_der_raw(&w, big.data(), 10);
            tls_der_close(&w);
            break;
        }
        }
        EXPECT_EQ(tls_der_end(&w), 0u);
        EXPECT_EQ(w.failed, c.sticky);
        if (!c.sticky)
            continue;
        size_t before = w.size;
        tls_der_put(&w, 0x04, "x", 1);
        EXPECT_EQ(w.size, before);
        EXPECT_EQ(tls_der_end(&w), 0u);
    }
}

tls_names test_names()
{
    tls_names names = {};
    strcpy(names.host, "router.lan");
    const uint8_t v4[4] = {192, 168, 1, 1};
    memcpy(names.address[0], v4, 4);
    names.address_size[0] = 4;
    memset(names.address[1], 0, 16);
    names.address[1][0] = 0xfe;
    names.address[1][1] = 0x80;
    names.address[1][15] = 1;
    names.address_size[1] = 16;
    names.addresses = 2;
    return names;
}

// A made certificate decodes with the library's own X.509 decoder, holds
// the made key's public point, is signed by that key, and its fingerprint
// is the SHA-256 of its bytes. Two makings give two keys and serials.
TEST(TlsCert, MadeCertificateIsSelfSignedForTheKey)
{
    tls_names names = test_names();
    static tls_keys first, second;
    ASSERT_TRUE(tls_keys_make(&first, &names));
    ASSERT_TRUE(tls_keys_make(&second, &names));
    EXPECT_NE(memcmp(first.secret, second.secret, 32), 0);
    EXPECT_NE(memcmp(first.fingerprint, second.fingerprint, 32), 0);

    const br_x509_certificate& cert = first.chain[0];
    ASSERT_EQ(first.chain_len, 1u);
    EXPECT_LT(cert.data_len, TLS_CERT_MADE_MAX);
    br_x509_decoder_context x509;
    br_x509_decoder_init(&x509, nullptr, nullptr);
    br_x509_decoder_push(&x509, cert.data, cert.data_len);
    ASSERT_EQ(br_x509_decoder_last_error(&x509), 0);
    EXPECT_FALSE(br_x509_decoder_isCA(&x509));
    const br_x509_pkey* pkey = br_x509_decoder_get_pkey(&x509);
    ASSERT_NE(pkey, nullptr);
    ASSERT_EQ(pkey->key_type, BR_KEYTYPE_EC);
    EXPECT_EQ(pkey->key.ec.curve, BR_EC_secp256r1);
    uint8_t pub[65];
    br_ec_public_key pk;
    ASSERT_EQ(br_ec_compute_pub(&br_ec_p256_m15, &pk, pub, &first.key), sizeof pub);
    ASSERT_EQ(pkey->key.ec.qlen, sizeof pub);
    EXPECT_EQ(memcmp(pkey->key.ec.q, pub, sizeof pub), 0);
    EXPECT_EQ(br_x509_decoder_get_signer_key_type(&x509), BR_KEYTYPE_EC);

    // The signature: over the TBSCertificate, the first element inside.
    const uint8_t* p = cert.data;
    ASSERT_EQ(p[0], 0x30);
    size_t outer = p[1] == 0x82 ? 4 : p[1] == 0x81 ? 3 : 2;
    const uint8_t* tbs = p + outer;
    ASSERT_EQ(tbs[0], 0x30);
    size_t tbs_len = tbs[1] == 0x82   ? 4u + (size_t(tbs[2]) << 8 | tbs[3])
                     : tbs[1] == 0x81 ? 3u + tbs[2]
                                      : 2u + tbs[1];
    const uint8_t* sig_alg = tbs + tbs_len;
    ASSERT_EQ(sig_alg[0], 0x30);
    const uint8_t* bits = sig_alg + 2 + sig_alg[1];
    ASSERT_EQ(bits[0], 0x03);
    ASSERT_EQ(bits[2], 0x00);
    uint8_t hash[32];
    sha256_digest(tbs, tbs_len, hash);
    EXPECT_EQ(
        br_ecdsa_i15_vrfy_asn1(&br_ec_p256_m15, hash, sizeof hash, &pk, bits + 3, bits[1] - 1u),
        1u);
    EXPECT_EQ(bits + 2 + bits[1], cert.data + cert.data_len); // nothing after the signature

    uint8_t fingerprint[32];
    sha256_digest(cert.data, cert.data_len, fingerprint);
    EXPECT_EQ(memcmp(fingerprint, first.fingerprint, 32), 0);
}

// The certificate for the most names there are still fits its bound.
TEST(TlsCert, MostNamesFit)
{
    tls_names names = {};
    memset(names.host, 'a', TLS_NAME_SIZE - 1);
    for (unsigned i = 0; i < TLS_NAME_ADDRESSES; ++i) {
        memset(names.address[i], static_cast<int>(i + 1), 16);
        names.address_size[i] = 16;
    }
    names.addresses = TLS_NAME_ADDRESSES;
    static tls_keys k;
    ASSERT_TRUE(tls_keys_make(&k, &names));
    EXPECT_LE(k.chain[0].data_len, TLS_CERT_MADE_MAX);
}

TEST(TlsCert, FingerprintText)
{
    uint8_t fingerprint[32];
    for (unsigned i = 0; i < 32; ++i)
        fingerprint[i] = static_cast<uint8_t>(i * 8 + 0x0f);
    char text[TLS_FINGERPRINT_TEXT];
    memset(text, 'x', sizeof text);
    tls_fingerprint_text(fingerprint, text);
    EXPECT_STREQ(text, "0F:17:1F:27:2F:37:3F:47:4F:57:5F:67:6F:77:7F:87:"
                       "8F:97:9F:A7:AF:B7:BF:C7:CF:D7:DF:E7:EF:F7:FF:07");
}

} // namespace
