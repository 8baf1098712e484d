// keys.cpp - the server's certificate chain and key at start: read from
// their PEM files as they are, or made once and stored for every later
// start. A file that cannot be used stops the start with one line; the
// server never falls back to a key of its own while one is provisioned.
#include "tls/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest PEM file read: a chain of TLS_CHAIN_BYTES in base64 (4/3 of
// it, with line ends) and the PEM lines around each certificate.
constexpr size_t PEM_FILE_MAX = TLS_CHAIN_BYTES / 3 * 4 + TLS_CHAIN_BYTES / 48 + 1024;
char file_text[PEM_FILE_MAX];

// Where decoded PEM bytes go.
typedef struct _pem_sink {
    uint8_t* out;
    size_t room;
    size_t size;
    bool overflow;
} pem_sink;

void pem_append(void* to, const void* data, size_t n)
{
    pem_sink* s = static_cast<pem_sink*>(to);
    if (n > s->room - s->size) {
        s->overflow = true;
        return;
    }
    memcpy(s->out + s->size, data, n);
    s->size += n;
}

// Decodes every PEM object of text (n bytes) whose name is one of names
// (up to two) into out (room bytes), one after another, the end of each in
// ends[] (at most max). Returns how many, or -1 when the text does not
// decode or they do not fit.
long pem_objects(const char* text, size_t n, const char* const names[2], uint8_t* out, size_t room,
                 size_t ends[], unsigned max)
{
    br_pem_decoder_context pem;
    br_pem_decoder_init(&pem);
    pem_sink sink = {out, room, 0, false};
    unsigned found = 0;
    bool inside = false;
    bool wanted = false;
    // The text, then a line end: the decoder ends an object at its line end.
    for (unsigned round = 0; round < 2; ++round) {
        const char* p = round == 0 ? text : "\n";
        size_t left = round == 0 ? n : 1;
        while (left != 0) {
            size_t took = br_pem_decoder_push(&pem, p, left);
            p += took;
            left -= took;
            switch (br_pem_decoder_event(&pem)) {
            case BR_PEM_BEGIN_OBJ:
                inside = true;
                wanted = strcmp(br_pem_decoder_name(&pem), names[0]) == 0 ||
                         (names[1] != nullptr && strcmp(br_pem_decoder_name(&pem), names[1]) == 0);
                if (wanted && found == max)
                    return -1;
                br_pem_decoder_setdest(&pem, wanted ? pem_append : nullptr, &sink);
                break;
            case BR_PEM_END_OBJ:
                if (wanted)
                    ends[found++] = sink.size;
                inside = false;
                break;
            case BR_PEM_ERROR:
                return -1;
            default:
                break;
            }
            if (sink.overflow)
                return -1;
        }
    }
    return inside ? -1 : static_cast<long>(found);
}

// Reads path into file_text. Returns null with its size in *n, or why not;
// *missing tells a file that is not there.
const char* file_read(const char* path, size_t* n, bool* missing)
{
    *missing = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        *missing = true;
        return "there is no such file";
    }
    if (fd < 0)
        return "it can not be read";
    struct stat st;
    const char* failure = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        failure = "it is not a regular file";
    else if ((st.st_mode & S_IWOTH) != 0)
        failure = "others may write it";
    else if (st.st_size > static_cast<off_t>(sizeof file_text))
        failure = "it is too long";
    *n = 0;
    while (failure == nullptr && *n < sizeof file_text) {
        ssize_t got = read(fd, file_text + *n, sizeof file_text - *n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = "it can not be read";
        if (got <= 0)
            break;
        *n += static_cast<size_t>(got);
    }
    close(fd);
    return failure;
}

// Writes n bytes of text to path through path.new, mode 0600, flushed to
// the disk before it takes path's place. Returns false, with no path.new
// left, when any step fails.
bool file_store(const char* path, const char* text, size_t n)
{
    char temporary[256];
    if (qbweb_format(temporary, sizeof temporary, "%s.new", path) + 1 >= sizeof temporary)
        return false;
    (void)unlink(temporary); // a store cut short before leaves one behind
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool stored = fchmod(fd, 0600) == 0; // whatever the umask left
    for (size_t done = 0; stored && done < n;) {
        ssize_t put = write(fd, text + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        stored = put > 0;
        done += stored ? static_cast<size_t>(put) : 0;
    }
    stored = fsync(fd) == 0 && stored;
    stored = close(fd) == 0 && stored;
    stored = stored && rename(temporary, path) == 0;
    if (!stored)
        (void)unlink(temporary);
    return stored;
}

// Stores k's certificate at cert_path, then its key at key_path: a start
// that finds the key finds its certificate too.
const char* keys_store(const tls_keys* k, const char* key_path, const char* cert_path)
{
    char* text = file_text;
    size_t n =
        br_pem_encode(text, k->chain[0].data, k->chain[0].data_len, "CERTIFICATE", BR_PEM_LINE64);
    if (!file_store(cert_path, text, n))
        return "the new certificate could not be stored";
    uint8_t pub[65];
    br_ec_public_key pk;
    uint8_t der[160]; // RFC 5915 for P-256: 121 bytes
    size_t m = br_ec_compute_pub(&br_ec_p256_m15, &pk, pub, &k->key) == sizeof pub
                   ? br_encode_ec_raw_der(der, &k->key, &pk)
                   : 0;
    if (m == 0 || m > sizeof der)
        return "the new key could not be encoded";
    n = br_pem_encode(text, der, m, "EC PRIVATE KEY", BR_PEM_LINE64);
    bool stored = file_store(key_path, text, n);
    memset(der, 0, sizeof der);
    memset(text, 0, n);
    return stored ? nullptr : "the new key could not be stored";
}

// Reads the key file text (n bytes) into k. Returns null, or why not.
const char* key_take(tls_keys* k, size_t n)
{
    static const char* const KEY_NAMES[2] = {"EC PRIVATE KEY", "PRIVATE KEY"};
    uint8_t der[2048]; // the largest key the decoder takes: RSA of 4,096 bits
    size_t end[1];
    long found = pem_objects(file_text, n, KEY_NAMES, der, sizeof der, end, 1);
    memset(file_text, 0, n);
    if (found != 1)
        return "it holds no PEM private key";
    br_skey_decoder_context keys;
    br_skey_decoder_init(&keys);
    br_skey_decoder_push(&keys, der, end[0]);
    memset(der, 0, sizeof der);
    const br_ec_private_key* ec = br_skey_decoder_get_ec(&keys);
    const char* failure = nullptr;
    if (br_skey_decoder_last_error(&keys) != 0)
        failure = "its key does not decode";
    else if (ec == nullptr || ec->curve != BR_EC_secp256r1 || ec->xlen > sizeof k->secret)
        failure = "its key is not a P-256 key";
    else {
        // a scalar of fewer bytes is the same number with zeros in front
        memset(k->secret, 0, sizeof k->secret);
        memcpy(k->secret + sizeof k->secret - ec->xlen, ec->x, ec->xlen);
        k->key.curve = BR_EC_secp256r1;
        k->key.x = k->secret;
        k->key.xlen = sizeof k->secret;
    }
    memset(&keys, 0, sizeof keys);
    return failure;
}

// Reads the certificate file text (n bytes) into k, whose key is read.
// Returns null, or why not.
const char* chain_take(tls_keys* k, size_t n)
{
    static const char* const CERT_NAMES[2] = {"CERTIFICATE", "X509 CERTIFICATE"};
    size_t ends[TLS_CHAIN_MAX];
    long found = pem_objects(file_text, n, CERT_NAMES, k->der, sizeof k->der, ends, TLS_CHAIN_MAX);
    if (found <= 0)
        return "it holds no PEM certificate, or more than 4, or more than 8 KiB of them";
    size_t start = 0;
    for (long i = 0; i < found; ++i) {
        k->chain[i].data = k->der + start;
        k->chain[i].data_len = ends[i] - start;
        start = ends[i];
    }
    k->chain_len = static_cast<size_t>(found);
    // The certificate's public key, found by its encoding: the server sends
    // the chain as it is, and the TLS library's X.509 decoder would add
    // 3 KB to a board's binary for this one look.
    static const uint8_t P256_KEY_INFO[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    const uint8_t* cert = k->chain[0].data;
    size_t size = k->chain[0].data_len;
    const uint8_t* info = nullptr;
    for (size_t at = 0; info == nullptr && at + sizeof P256_KEY_INFO + 65 <= size; ++at)
        if (memcmp(cert + at, P256_KEY_INFO, sizeof P256_KEY_INFO) == 0)
            info = cert + at;
    uint8_t pub[65];
    br_ec_public_key pk;
    if (cert[0] != 0x30 || info == nullptr)
        return "its first certificate holds no P-256 key";
    if (br_ec_compute_pub(&br_ec_p256_m15, &pk, pub, &k->key) != sizeof pub ||
        memcmp(info + sizeof P256_KEY_INFO, pub, sizeof pub) != 0)
        return "its first certificate is not for the key";
    sha256_digest(k->chain[0].data, k->chain[0].data_len, k->fingerprint);
    return nullptr;
}

} // namespace

int tls_keys_load(tls_keys* k, const char* key_path, const char* cert_path, const tls_names* names,
                  char* why, size_t room)
{
    memset(k, 0, sizeof *k);
    size_t n = 0;
    bool missing = false;
    const char* path = key_path;
    const char* failure = file_read(key_path, &n, &missing);
    int made = 1;
    if (missing) {
        made = 2;
        failure = tls_keys_make(k, names) ? keys_store(k, key_path, cert_path)
                                          : "no random numbers from the kernel";
    } else if (failure == nullptr && (failure = key_take(k, n)) == nullptr) {
        path = cert_path;
        failure = file_read(cert_path, &n, &missing);
        if (failure == nullptr)
            failure = chain_take(k, n);
        else if (missing)
            failure = "there is no certificate for the key";
    }
    if (failure != nullptr) {
        (void)qbweb_format(why, room, "qbweb: can not use the TLS file %s: %s.\n", path, failure);
        memset(k, 0, sizeof *k);
        return -1;
    }
    return made;
}
