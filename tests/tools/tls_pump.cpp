// tls_pump.cpp - a test tool: the TLS connection engine driven by a small
// select loop of its own, over real sockets, so that real clients (Python's
// ssl, openssl s_client, curl) talk to it. Usage:
//
//   qbweb_tls_pump KEY CERT [--names HOST ADDRESS...]
//
// It reads or makes the key and certificate as the server does at start
// (a failure prints its one line on standard error and ends with status
// 255), prints "made" or "used", "fingerprint F" and "port P" (a port of
// 127.0.0.1 chosen by the kernel), then answers every connection: it reads
// a request head, answers "HTTP/1.1 200 OK" with the body "hello over TLS\n"
// (or, for GET /big, 100,000 bytes of "0123456789"), sends close_notify and
// closes once the peer's arrives or the peer goes. A connection beyond the
// pool's contexts is closed unanswered. For each connection that ends it
// prints "ended ERROR" (0: closed in order). With --names it makes the
// certificate for HOST and the addresses given instead of this machine's.
// It runs until it is killed.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls/tls.h"

namespace {

constexpr unsigned SLOTS = QBWEB_TLS_CONTEXTS + 2; // a few over the pool: refused
constexpr size_t HEAD_MAX = 2048;
constexpr size_t BIG = 100000;

struct pump {
    int sock = -1;
    tls_connection* tls = nullptr;
    char head[HEAD_MAX];
    size_t head_size = 0;
    const char* reply = nullptr; // what is still to put, then body_left of the pattern
    size_t reply_left = 0;
    size_t body_left = 0;
    bool answered = false;
    bool done = false;
};

// The set macros take the descriptor as it is: musl's divide it by an
// unsigned size, which -Wsign-conversion would report at each use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
void set_add(fd_set* set, int sock) { FD_SET(sock, set); }
bool set_has(const fd_set* set, int sock) { return FD_ISSET(sock, set); }
#pragma GCC diagnostic pop

tls_keys g_keys;
tls_pool g_pool;
pump g_pumps[SLOTS];
char g_reply[256];

void pump_end(pump* p)
{
    printf("ended %d\n", tls_error(p->tls));
    fflush(stdout);
    tls_release(&g_pool, p->tls);
    close(p->sock);
    p->sock = -1;
    p->tls = nullptr;
}

// Reads the plaintext that came, answers a complete head, puts the reply as
// far as the engine takes it.
void pump_serve(pump* p)
{
    size_t n;
    while ((n = tls_read(p->tls, p->head + p->head_size, sizeof p->head - 1 - p->head_size)) != 0)
        p->head_size += n;
    p->head[p->head_size] = '\0';
    if (!p->answered && strstr(p->head, "\r\n\r\n") != nullptr) {
        p->answered = true;
        bool big = strncmp(p->head, "GET /big ", 9) == 0;
        static const char HELLO[] = "hello over TLS\n";
        int len = snprintf(g_reply, sizeof g_reply,
                           "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                           big ? BIG : sizeof HELLO - 1, big ? "" : HELLO);
        p->reply = g_reply;
        p->reply_left = static_cast<size_t>(len);
        p->body_left = big ? BIG : 0;
    }
    if (!p->answered)
        return;
    while (p->reply_left != 0 && (n = tls_write(p->tls, p->reply, p->reply_left)) != 0) {
        p->reply += n;
        p->reply_left -= n;
    }
    static const char PATTERN[] = "0123456789";
    while (p->reply_left == 0 && p->body_left != 0) {
        size_t at = (BIG - p->body_left) % 10;
        size_t piece = 10 - at < p->body_left ? 10 - at : p->body_left;
        n = tls_write(p->tls, PATTERN + at, piece);
        if (n == 0)
            break;
        p->body_left -= n;
    }
    if (p->reply_left == 0 && p->body_left == 0) {
        tls_flush(p->tls);
        tls_close(p->tls);
        p->done = true; // one request a connection
    }
}

// One pass over a connection whose socket select found ready.
void pump_step(pump* p, bool readable, bool writable)
{
    if (writable) {
        const uint8_t* at = nullptr;
        size_t n = tls_send_pending(p->tls, &at);
        ssize_t sent = n == 0 ? 0 : send(p->sock, at, n, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return pump_end(p);
        tls_sent(p->tls, sent > 0 ? static_cast<size_t>(sent) : 0);
    }
    if (readable) {
        uint8_t* at = nullptr;
        size_t room = tls_receive_room(p->tls, &at);
        ssize_t got = room == 0 ? 0 : recv(p->sock, at, room, 0);
        if (room != 0 && got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR)))
            return pump_end(p); // the peer went, or reset
        if (got > 0)
            (void)tls_received(p->tls, static_cast<size_t>(got)); // an end shows below
    }
    if (!p->done)
        pump_serve(p);
    if (tls_want(p->tls) == TLS_ENDED) {
        const uint8_t* at = nullptr;
        if (tls_send_pending(p->tls, &at) == 0)
            pump_end(p);
    }
}

int listen_local()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    printf("port %u\n", ntohs(a.sin_port));
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s KEY CERT [--names HOST ADDRESS...]\n", argv[0]);
        return 2;
    }
    tls_names names;
    tls_names_local(&names);
    if (argc > 4 && strcmp(argv[3], "--names") == 0) {
        memset(&names, 0, sizeof names);
        snprintf(names.host, sizeof names.host, "%s", argv[4]);
        for (int i = 5; i < argc && names.addresses < TLS_NAME_ADDRESSES; ++i) {
            uint8_t* at = names.address[names.addresses];
            if (inet_pton(AF_INET, argv[i], at) == 1)
                names.address_size[names.addresses++] = 4;
            else if (inet_pton(AF_INET6, argv[i], at) == 1)
                names.address_size[names.addresses++] = 16;
        }
    }
    char why[320];
    int loaded = tls_keys_load(&g_keys, argv[1], argv[2], &names, why, sizeof why);
    if (loaded < 0) {
        fputs(why, stderr);
        return -1;
    }
    char fingerprint[TLS_FINGERPRINT_TEXT];
    tls_fingerprint_text(g_keys.fingerprint, fingerprint);
    printf("%s\nfingerprint %s\n", loaded == 2 ? "made" : "used", fingerprint);
    tls_pool_init(&g_pool, &g_keys);
    int listener = listen_local();
    if (listener < 0)
        return 1;
    fflush(stdout);
    for (;;) {
        fd_set in, out;
        FD_ZERO(&in);
        FD_ZERO(&out);
        set_add(&in, listener);
        int top = listener;
        for (pump& p : g_pumps) {
            if (p.sock < 0)
                continue;
            unsigned want = tls_want(p.tls);
            if ((want & TLS_RECEIVE) != 0)
                set_add(&in, p.sock);
            if ((want & TLS_SEND) != 0)
                set_add(&out, p.sock);
            top = p.sock > top ? p.sock : top;
        }
        if (select(top + 1, &in, &out, nullptr, nullptr) < 0 && errno != EINTR)
            return 1;
        if (set_has(&in, listener)) {
            int s = accept(listener, nullptr, nullptr);
            pump* free_slot = nullptr;
            for (pump& p : g_pumps)
                if (p.sock < 0 && free_slot == nullptr)
                    free_slot = &p;
            tls_connection* c = s >= 0 && free_slot != nullptr ? tls_open(&g_pool) : nullptr;
            if (c == nullptr) {
                if (s >= 0)
                    close(s); // beyond the pool: refused, as the server refuses a 13th
                printf("refused\n");
                fflush(stdout);
            } else {
                *free_slot = pump();
                free_slot->sock = s;
                free_slot->tls = c;
            }
        }
        for (pump& p : g_pumps)
            if (p.sock >= 0)
                pump_step(&p, set_has(&in, p.sock), set_has(&out, p.sock));
    }
}
