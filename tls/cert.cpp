// cert.cpp - the board's own certificate: its names, a new P-256 key, the
// self-signed certificate of it, and the fingerprint that an owner checks.
// The certificate is an end-entity one (no basic constraints, no key
// usage: browsers refuse a CA certificate as a server's), named for the
// board's host name, localhost and its addresses.
#include "tls/tls.h"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Object identifiers, as their encoded elements.
const uint8_t OID_ECDSA_SHA256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const uint8_t OID_EC_KEY[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const uint8_t OID_P256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const uint8_t OID_COMMON_NAME[] = {0x06, 0x03, 0x55, 0x04, 0x03};
const uint8_t OID_EXTENDED_KEY_USAGE[] = {0x06, 0x03, 0x55, 0x1d, 0x25};
const uint8_t OID_SERVER_AUTH[] = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const uint8_t OID_ALT_NAME[] = {0x06, 0x03, 0x55, 0x1d, 0x11};
const uint8_t VERSION_3[] = {0xa0, 0x03, 0x02, 0x01, 0x02};
const char NOT_BEFORE[] = "250101000000Z";  // UTCTime, 2025-01-01
const char NOT_AFTER[] = "99991231235959Z"; // GeneralizedTime: no end
const char LOCALHOST[] = "localhost";
constexpr uint8_t DER_SEQUENCE = 0x30;

void algorithm_write(tls_der* w)
{
    tls_der_open(w, DER_SEQUENCE);
    tls_der_raw(w, OID_ECDSA_SHA256, sizeof OID_ECDSA_SHA256);
    tls_der_close(w);
}

// The issuer and subject: one common name.
void name_write(tls_der* w, const char* cn)
{
    tls_der_open(w, DER_SEQUENCE);
    tls_der_open(w, 0x31);
    tls_der_open(w, DER_SEQUENCE);
    tls_der_raw(w, OID_COMMON_NAME, sizeof OID_COMMON_NAME);
    tls_der_put(w, 0x0c, cn, strlen(cn)); // UTF8String
    tls_der_close(w);
    tls_der_close(w);
    tls_der_close(w);
}

void extensions_write(tls_der* w, const tls_names* names)
{
    tls_der_open(w, 0xa3);
    tls_der_open(w, DER_SEQUENCE);
    tls_der_open(w, DER_SEQUENCE); // extended key usage: a TLS server
    tls_der_raw(w, OID_EXTENDED_KEY_USAGE, sizeof OID_EXTENDED_KEY_USAGE);
    tls_der_open(w, 0x04);
    tls_der_open(w, DER_SEQUENCE);
    tls_der_raw(w, OID_SERVER_AUTH, sizeof OID_SERVER_AUTH);
    tls_der_close(w);
    tls_der_close(w);
    tls_der_close(w);
    tls_der_open(w, DER_SEQUENCE); // the names a client checks
    tls_der_raw(w, OID_ALT_NAME, sizeof OID_ALT_NAME);
    tls_der_open(w, 0x04);
    tls_der_open(w, DER_SEQUENCE);
    if (names->host[0] != '\0' && strcmp(names->host, LOCALHOST) != 0)
        tls_der_put(w, 0x82, names->host, strlen(names->host)); // dNSName
    tls_der_put(w, 0x82, LOCALHOST, sizeof LOCALHOST - 1);
    for (unsigned i = 0; i < names->addresses && i < TLS_NAME_ADDRESSES; ++i)
        tls_der_put(w, 0x87, names->address[i], names->address_size[i]); // iPAddress
    tls_der_close(w);
    tls_der_close(w);
    tls_der_close(w);
    tls_der_close(w);
    tls_der_close(w);
}

void address_add(tls_names* names, const void* address, uint8_t size)
{
    for (unsigned i = 0; i < names->addresses; ++i)
        if (names->address_size[i] == size && memcmp(names->address[i], address, size) == 0)
            return;
    if (names->addresses == TLS_NAME_ADDRESSES)
        return;
    memcpy(names->address[names->addresses], address, size);
    names->address_size[names->addresses++] = size;
}

// The hex digit c's value, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The IPv4 addresses of the interfaces that are up, from the kernel's
// interface list (getifaddrs would bring the C library's heap with it).
void addresses_v4(tls_names* names)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq each[TLS_NAME_ADDRESSES * 2];
    ifconf list = {};
    list.ifc_len = sizeof each;
    list.ifc_req = each;
    if (ioctl(s, SIOCGIFCONF, &list) == 0) {
        size_t n = static_cast<size_t>(list.ifc_len) / sizeof each[0];
        for (size_t i = 0; i < n && i < sizeof each / sizeof each[0]; ++i) {
            sockaddr_in v4; // copied out: a sockaddr is less aligned than its kinds on MIPS
            memcpy(&v4, &each[i].ifr_addr, sizeof v4);
            if (v4.sin_family == AF_INET)
                address_add(names, &v4.sin_addr, 4);
        }
    }
    close(s);
}

// The IPv6 addresses, from /proc/net/if_inet6: a line per address, its 32
// hex digits first.
void addresses_v6(tls_names* names)
{
    char text[2048]; // some 54 bytes a line: the first 37 addresses
    int fd = open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // no IPv6 on this board
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    for (size_t at = 0; at + 32 <= n;) {
        uint8_t address[16];
        bool whole = true;
        for (unsigned i = 0; i < 32 && whole; i += 2) {
            int high = hex_value(text[at + i]), low = hex_value(text[at + i + 1]);
            whole = high >= 0 && low >= 0;
            address[i / 2] = static_cast<uint8_t>(high * 16 + low);
        }
        if (whole)
            address_add(names, address, 16);
        const char* end = static_cast<const char*>(memchr(text + at, '\n', n - at));
        if (end == nullptr)
            break;
        at = static_cast<size_t>(end - text) + 1;
    }
}

} // namespace

void tls_names_local(tls_names* names)
{
    memset(names, 0, sizeof *names);
    if (gethostname(names->host, sizeof names->host - 1) != 0)
        names->host[0] = '\0';
    names->host[sizeof names->host - 1] = '\0'; // a name cut at the end has no zero
    addresses_v4(names);
    addresses_v6(names);
}

size_t tls_cert_write(uint8_t* out, size_t room, const tls_names* names,
                      const br_ec_private_key* key, const uint8_t pub[65], const uint8_t serial[16])
{
    tls_der w;
    tls_der_init(&w, out, room);
    tls_der_open(&w, DER_SEQUENCE); // Certificate
    tls_der_open(&w, DER_SEQUENCE); // TBSCertificate
    size_t tbs = w.size - 1;
    tls_der_raw(&w, VERSION_3, sizeof VERSION_3);
    uint8_t number[16];
    memcpy(number, serial, sizeof number);
    number[0] = static_cast<uint8_t>((number[0] & 0x7f) | 0x40); // positive, 16 bytes long
    tls_der_put(&w, 0x02, number, sizeof number);
    algorithm_write(&w);
    const char* cn = names->host[0] != '\0' ? names->host : LOCALHOST;
    name_write(&w, cn);
    tls_der_open(&w, DER_SEQUENCE);
    tls_der_put(&w, 0x17, NOT_BEFORE, sizeof NOT_BEFORE - 1);
    tls_der_put(&w, 0x18, NOT_AFTER, sizeof NOT_AFTER - 1);
    tls_der_close(&w);
    name_write(&w, cn);
    tls_der_open(&w, DER_SEQUENCE); // SubjectPublicKeyInfo
    tls_der_open(&w, DER_SEQUENCE);
    tls_der_raw(&w, OID_EC_KEY, sizeof OID_EC_KEY);
    tls_der_raw(&w, OID_P256, sizeof OID_P256);
    tls_der_close(&w);
    tls_der_open(&w, 0x03);
    tls_der_raw(&w, "", 1); // no unused bits
    tls_der_raw(&w, pub, 65);
    tls_der_close(&w);
    tls_der_close(&w);
    extensions_write(&w, names);
    tls_der_close(&w);
    if (w.failed)
        return 0;
    // The TBSCertificate is complete: its bytes are what is signed.
    uint8_t hash[32];
    sha256_digest(out + tbs, w.size - tbs, hash);
    uint8_t signature[80]; // ECDSA P-256 in ASN.1: at most 72 bytes
    size_t n = br_ecdsa_i15_sign_asn1(&br_ec_p256_m15, &br_sha256_vtable, hash, key, signature);
    algorithm_write(&w);
    tls_der_open(&w, 0x03);
    tls_der_raw(&w, "", 1);
    tls_der_raw(&w, signature, n);
    tls_der_close(&w);
    tls_der_close(&w);
    return n == 0 ? 0 : tls_der_end(&w);
}

bool tls_keys_make(tls_keys* k, const tls_names* names)
{
    memset(k, 0, sizeof *k);
    uint8_t seed[48]; // 384 bits: the generator's full strength with margin
    uint8_t serial[16];
    if (!random_fill(seed, sizeof seed) || !random_fill(serial, sizeof serial))
        return false;
    br_hmac_drbg_context rng;
    br_hmac_drbg_init(&rng, &br_sha256_vtable, seed, sizeof seed);
    memset(seed, 0, sizeof seed);
    if (br_ec_keygen(&rng.vtable, &br_ec_p256_m15, &k->key, k->secret, BR_EC_secp256r1) !=
        sizeof k->secret)
        return false;
    uint8_t pub[65];
    br_ec_public_key pk;
    if (br_ec_compute_pub(&br_ec_p256_m15, &pk, pub, &k->key) != sizeof pub)
        return false;
    size_t n = tls_cert_write(k->der, TLS_CERT_MADE_MAX, names, &k->key, pub, serial);
    if (n == 0)
        return false;
    k->chain[0].data = k->der;
    k->chain[0].data_len = n;
    k->chain_len = 1;
    sha256_digest(k->der, n, k->fingerprint);
    return true;
}

void tls_fingerprint_text(const uint8_t fingerprint[32], char out[TLS_FINGERPRINT_TEXT])
{
    static const char HEX[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < 32; ++i) {
        out[3 * i] = HEX[fingerprint[i] >> 4];
        out[3 * i + 1] = HEX[fingerprint[i] & 15];
        out[3 * i + 2] = i == 31 ? '\0' : ':';
    }
}
