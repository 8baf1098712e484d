// tls_handshake_fuzz.cpp - the TLS connection engine on any bytes from a
// peer, as a select loop hands them over: in pieces of the size that the
// first byte picks, each followed by what the loop does between two
// selects (take what is to be sent, read plaintext, put some once it may).
// Whatever comes, the engine must take no more than it offered room for,
// give no more than it had, never both end and want something, and give
// its context back to the pool.
#include "tls/tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

tls_keys g_keys;
tls_pool g_pool;
bool g_ready = false;

[[noreturn]] void fuzz_fail(const char* what)
{
    fprintf(stderr, "qbweb fuzz check failed: %s\n", what);
    abort();
}

void check(bool ok, const char* what)
{
    if (!ok)
        fuzz_fail(what);
}

// What the loop does between two selects: send everything, read all
// plaintext, answer once.
void turn(tls_connection* c, bool* answered)
{
    uint8_t scratch[4096];
    for (int i = 0; i < 64; ++i) {
        const uint8_t* at = nullptr;
        size_t n = tls_send_pending(c, &at);
        if (n == 0)
            break;
        check(at != nullptr, "bytes to send at no place");
        tls_take(c, scratch, sizeof scratch);
    }
    while (tls_read(c, scratch, sizeof scratch) != 0) {
    }
    unsigned want = tls_want(c);
    check(want == TLS_ENDED || (want & TLS_ENDED) == 0, "ended and wanting");
    if ((want & TLS_WRITABLE) != 0 && !*answered) {
        static const char REPLY[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        check(tls_write(c, REPLY, sizeof REPLY - 1) <= sizeof REPLY - 1, "took more than put");
        tls_flush(c);
        tls_close(c);
        *answered = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ready) {
        tls_names names = {};
        strcpy(names.host, "fuzz.lan");
        check(tls_keys_make(&g_keys, &names), "no key made");
        tls_pool_init(&g_pool, &g_keys);
        g_ready = true;
    }
    if (size == 0)
        return 0;
    size_t piece = data[0] == 0 ? 1 : data[0];
    ++data;
    --size;
    tls_connection* c = tls_open(&g_pool);
    check(c != nullptr, "no context free");
    bool answered = false;
    while (size != 0 && tls_want(c) != TLS_ENDED) {
        size_t n = size < piece ? size : piece;
        uint8_t* at = nullptr;
        size_t room = tls_receive_room(c, &at);
        long took = tls_feed(c, data, n);
        check(took >= 0 && static_cast<size_t>(took) <= room && static_cast<size_t>(took) <= n,
              "took more than offered");
        if (took == 0 && (tls_want(c) & TLS_SEND) == 0 && (tls_want(c) & TLS_READABLE) == 0)
            break; // the engine waits for nothing that the peer can give
        data += took;
        size -= static_cast<size_t>(took);
        turn(c, &answered);
    }
    turn(c, &answered);
    tls_release(&g_pool, c);
    check(g_pool.used == 0, "a context kept");
    return 0;
}
