// server.cpp - startup and the one connection loop. All sockets block; the
// loop sleeps only in select, accepts at most one connection and receives
// at most once per connection in a pass, and answers a complete request in
// full before it goes on. A connection whose client may still be sending
// lingers in its slot after the reply, served by the same passes, until it
// is removed.
#include "server/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "functions/functions.h"
#include "http/http.h"

namespace {

constexpr char BLANK_LINE[] = "\r\n\r\n";
constexpr size_t BLANK_LINE_LENGTH = sizeof BLANK_LINE - 1;

socket_data* slot_record(linear_hash* socks, unsigned int i)
{
    // Slots lie on boundaries aligned for any object; going through void*
    // says so to strict-alignment targets such as MIPS.
    return static_cast<socket_data*>(static_cast<void*>(linear_hash_slot(socks, i)));
}

// The read set's macros take the descriptor as it is (0..FD_SETSIZE-1
// here): glibc's divide it by an int, musl's by an unsigned size, which
// -Wsign-conversion would report at each use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
void readset_add(fd_set* set, int sock) { FD_SET(sock, set); }

bool readset_has(const fd_set* set, int sock) { return FD_ISSET(sock, set); }
#pragma GCC diagnostic pop

// The monotonic clock in milliseconds, modulo 2^32: the difference of two
// readings less than 24 days apart is right as an int32_t.
uint32_t clock_milliseconds()
{
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

// Starts the lingering phase of d, whose reply is sent. The shutdown sends
// what the cork still holds together with the FIN (the kernel pushes a
// segment that carries the FIN whatever the cork), so the client has the
// whole reply and its end, while the socket stays open to take in what the
// client still sends. A connection that cannot be shut down is removed.
void connection_linger(linear_hash* socks, socket_data* d)
{
    if (shutdown(d->sock, SHUT_WR) != 0) {
        socketdata_remove(socks, d->sock); // the peer is gone already
        return;
    }
    uint32_t end = clock_milliseconds() + static_cast<uint32_t>(QBWEB_LINGER_SECONDS) * 1000u;
    socketdata_linger(d, QBWEB_LINGER_BYTES, end);
}

// Ends the connection of d after its reply. A client that may still be
// sending (more_coming: the request was refused before it was all read), or
// one whose further bytes (a second request, more content than announced)
// are already queued, gets the lingering phase. Any other connection is
// closed at once, after one receive that finds nothing queued: the same two
// calls as a plain drain and close.
void connection_end(linear_hash* socks, socket_data* d, bool more_coming)
{
    if (!more_coming) {
        char sink[4096];
        if (recv(d->sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
            socketdata_remove(socks, d->sock); // nothing queued, or the peer is done
            return;
        }
    }
    connection_linger(socks, d);
}

// Answers the complete request of d and ends the connection, unless the
// request waits for a GPIO edge (gpio_wait_serve ends it then).
void request_finish(string_hash* funcs, linear_hash* socks, socket_data* d)
{
    if (qbweb_filter(funcs, d) == 0 && d->wait_mark == 0)
        connection_end(socks, d, false);
}

// Ends a connection whose wait gpio_wait_serve has answered.
void wait_finish(linear_hash* socks, socket_data* d) { connection_end(socks, d, false); }

// Answers d with the error page for code and ends the connection; the rest
// of the request may still be on its way.
void request_refuse(linear_hash* socks, socket_data* d, int code)
{
    (void)qbweb_error_page(d, code); // the connection ends whether or not it was sent
    connection_end(socks, d, true);
}

// The lingering phase: one receive that drops what came, and the removal
// once the client has closed (or reset) or the byte bound is reached. The
// time bound is kept by the loop.
void linger_phase(linear_hash* socks, socket_data* d)
{
    char sink[4096];
    size_t room = d->linger < sizeof sink ? d->linger : sizeof sink;
    ssize_t n = recv(d->sock, sink, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n > 0) {
        d->linger -= static_cast<uint32_t>(n);
        if (d->linger > 0)
            return;
    }
    socketdata_remove(socks, d->sock); // closed or reset by the peer, or the byte bound
}

// One receive into buf. Returns the bytes received, 0 when the connection
// was removed (peer closed, or a hard error), or -1 when nothing came this
// time and the connection stays (an interrupted receive).
ssize_t connection_receive(linear_hash* socks, socket_data* d, char* buf, size_t room)
{
    ssize_t n = recv(d->sock, buf, room, 0);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    socketdata_remove(socks, d->sock); // closed by the peer, or reset
    return 0;
}

// The head phase: append to head, and once the blank line is there either
// answer the request or prepare the body phase.
void head_phase(string_hash* funcs, linear_hash* socks, socket_data* d)
{
    ssize_t n = connection_receive(socks, d, d->head + d->used, QBWEB_HEAD_SIZE - d->used);
    if (n <= 0)
        return;
    d->used += static_cast<uint32_t>(n);

    const char* text_end = d->head + qbweb_head_length(d);
    const char* blank = string_find(d->head, text_end, BLANK_LINE, BLANK_LINE_LENGTH);
    if (blank == nullptr) {
        if (d->used >= QBWEB_HEAD_SIZE)
            request_refuse(socks, d, 413);
        return;
    }
    d->size = qbweb_content_size(d);
    if (d->size == 0) {
        request_finish(funcs, socks, d);
        return;
    }
    if (d->size > QBWEB_MAX_CONTENT) {
        request_refuse(socks, d, 413);
        return;
    }

    // Content that came with the head counts at once, up to the announced
    // length; anything beyond it (a pipelined request) is never looked at.
    size_t head_end = static_cast<size_t>(blank - d->head) + BLANK_LINE_LENGTH;
    uint32_t early = static_cast<uint32_t>(d->used - head_end);
    if (early > d->size)
        early = d->size;
    if (head_end + d->size <= QBWEB_HEAD_SIZE) {
        d->body = d->head + head_end; // the content fits behind the head
    } else {
        d->body = static_cast<char*>(calloc(d->size, 1));
        if (d->body == nullptr) {
            request_refuse(socks, d, 413);
            return;
        }
        memcpy(d->body, d->head + head_end, early);
    }
    d->recv = early;
    if (d->recv == d->size)
        request_finish(funcs, socks, d);
}

// The body phase: gather content at body until recv reaches size.
void body_phase(string_hash* funcs, linear_hash* socks, socket_data* d)
{
    ssize_t n = connection_receive(socks, d, d->body + d->recv, d->size - d->recv);
    if (n <= 0)
        return;
    d->recv += static_cast<uint32_t>(n);
    if (d->recv >= d->size)
        request_finish(funcs, socks, d);
}

// Takes in one new connection, or closes it at once, without a reply, when
// it cannot be kept: no free slot, or a descriptor that does not fit the
// read set. A failed accept stores nothing.
void connection_accept(linear_hash* socks, int socksrv)
{
    int sock = accept(socksrv, nullptr, nullptr);
    if (sock < 0)
        return;
    uchar* slot =
        sock < FD_SETSIZE ? linear_hash_set(socks, static_cast<unsigned int>(sock)) : nullptr;
    if (slot == nullptr) {
        (void)close(sock);
        return;
    }
    memset(slot, 0, socks->unit);
    socket_data* d = static_cast<socket_data*>(static_cast<void*>(slot)); // an aligned slot
    d->sock = sock; // its send time-out comes from the listening socket
}

constexpr int IDLE_MILLISECONDS = QBWEB_IDLE_SECONDS * 1000;
static_assert(QBWEB_GPIO_WAIT_MILLISECONDS < IDLE_MILLISECONDS,
              "a GPIO wait ends before the idle sweep");
static_assert(QBWEB_GPIO_WAITERS < QBWEB_MAX_CONNECTIONS, "waiting clients leave slots for others");

[[noreturn]] void connection_loop(string_hash* funcs, linear_hash* socks, int socksrv)
{
    // Milliseconds that select has waited in a row with no socket ready. A
    // wait is cut short only to end a lingering connection on time, and the
    // idle sweep comes once the waits add up to the idle time.
    int quiet = 0;
    for (;;) {
        fd_set reads;
        fd_set excepts;
        FD_ZERO(&reads);
        FD_ZERO(&excepts);
        readset_add(&reads, socksrv);
        int highest = socksrv;
        int wait = IDLE_MILLISECONDS - quiet;
        uint32_t now = 0;
        bool clock_read = false; // the clock is read only while a connection lingers
        for (unsigned int i = 0; i < socks->max; ++i) {
            socket_data* d = slot_record(socks, i);
            if (d->sock == -1 || d->wait_mark != 0)
                continue; // a waiting connection is read no more
            if (d->linger != 0) {
                if (!clock_read) {
                    now = clock_milliseconds();
                    clock_read = true;
                }
                int32_t remaining = static_cast<int32_t>(d->linger_end - now);
                if (remaining <= 0) {
                    socketdata_remove(socks, d->sock); // its time bound has passed
                    continue;
                }
                if (remaining < wait)
                    wait = remaining;
            }
            readset_add(&reads, d->sock);
            if (d->sock > highest)
                highest = d->sock;
        }
        gpio_wait_fill(socks, &reads, &excepts, &highest, &wait);
        timeval timeout = {wait / 1000, (wait % 1000) * 1000};
        int ready = select(highest + 1, &reads, nullptr, &excepts, &timeout);
        if (ready < 0)
            continue; // interrupted: the read set means nothing, and no sweep
        gpio_wait_serve(socks, &reads, &excepts, wait_finish);
        if (ready == 0) {
            quiet += wait;
            if (quiet < IDLE_MILLISECONDS)
                continue; // a lingering connection's time is up, not the idle time
            quiet = 0;
            for (unsigned int i = 0; i < socks->max; ++i) {
                socket_data* d = slot_record(socks, i);
                if (d->sock != -1)
                    socketdata_remove(socks, d->sock); // releases content storage too
            }
            continue;
        }
        quiet = 0;
        unsigned int left = static_cast<unsigned int>(ready);
        // A connection beyond the 12 is closed, and the pass still serves
        // the ready ones: ending the pass there would let a steady stream
        // of surplus connections keep the 12 from ever being served.
        if (readset_has(&reads, socksrv)) {
            --left;
            connection_accept(socks, socksrv);
        }
        for (unsigned int i = 0; i < socks->max && left > 0; ++i) {
            socket_data* d = slot_record(socks, i);
            if (d->sock == -1 || !readset_has(&reads, d->sock))
                continue;
            --left;
            if (d->linger != 0)
                linger_phase(socks, d);
            else if (d->size == 0)
                head_phase(funcs, socks, d);
            else
                body_phase(funcs, socks, d);
        }
    }
}

// The address the server listens on: one dual-stack IPv6 socket on ::, or
// the IPv4 socket on 0.0.0.0 where the kernel has no IPv6.
union listen_address {
    sockaddr_in6 v6;
    sockaddr_in v4;
};

// Opens the listening socket for port and fills *at and *size with the
// address to bind it to. The IPv6 socket takes IPv4 clients too (they
// arrive as ::ffff:a.b.c.d), so one socket and one select serve both. Where
// the kernel refuses it (EAFNOSUPPORT without IPv6, or a sandbox that
// allows IPv4 only) or the mapped addresses cannot be turned on, the IPv4
// socket is made exactly as before. Returns the socket, or -1 with errno
// set; bind then reports the failure as it always has.
int listener_open(uint16_t port, listen_address* at, socklen_t* size)
{
    memset(at, 0, sizeof *at);
    int sock = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (sock >= 0) {
        // Off whatever net.ipv6.bindv6only says, or IPv4 clients are refused.
        int32_t v6only = 0;
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) {
            at->v6.sin6_family = AF_INET6;
            at->v6.sin6_addr = in6addr_any;
            at->v6.sin6_port = htons(port);
            *size = sizeof at->v6;
            return sock;
        }
        (void)close(sock); // an IPv6-only socket would serve fewer clients than IPv4
    }
    at->v4.sin_family = AF_INET;
    at->v4.sin_addr.s_addr = htonl(INADDR_ANY);
    at->v4.sin_port = htons(port);
    *size = sizeof at->v4;
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

// Writes "can not WHAT, N:TEXT.\n" to standard output for the error number
// N and its text.
void startup_failure(const char* what, int error)
{
    char line[256];
    size_t n =
        qbweb_format(line, sizeof line, "can not %s, %d:%s.\n", what, error, strerror(error));
    (void)write(STDOUT_FILENO, line, n);
}

} // namespace

int server_main(int argc, char** argv)
{
    if (settings_read(&g_set, argc, argv) != 0) {
        puts("usage: qbweb [port] [home]");
        return -1;
    }
    signal(SIGPIPE, SIG_IGN); // a send to a vanished peer fails instead of ending us

    listen_address address;
    socklen_t address_size = 0;
    int socksrv = listener_open(g_set.port, &address, &address_size);
    int32_t reuse = 1;
    (void)setsockopt(socksrv, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // A reply that makes no progress for this long fails its send and is
    // abandoned, so one client that stops reading cannot stall the others.
    // Linux copies the option into every accepted socket, so it is set once
    // here rather than once per connection.
    timeval stall = {QBWEB_SEND_STALL_SECONDS, 0};
    (void)setsockopt(socksrv, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    // Corked, the pieces of a reply (a head, then a page or a file piece) leave
    // in full segments instead of one small segment per send, the second of
    // which would wait for the first one's acknowledgement; the close that
    // ends every connection, or the shutdown that starts a lingering one,
    // sends what is left. The sends are unchanged: plain sends with flags 0.
    // Accepted sockets inherit the option too.
    int32_t cork = 1;
    (void)setsockopt(socksrv, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (bind(socksrv, reinterpret_cast<sockaddr*>(&address), address_size) != 0) {
        int error = errno;
        startup_failure("bind to address", error);
        return -1;
    }
    // The loop waits on the listening socket with select, so it must fit
    // the read set: a number of 1024 or more means every lower descriptor
    // is taken, and startup fails as a listen would with no descriptor left.
    int listened = -1;
    if (socksrv >= FD_SETSIZE)
        errno = EMFILE;
    else
        listened = listen(socksrv, QBWEB_BACKLOG);
    if (listened != 0) {
        int error = errno;
        startup_failure("listen to port", error);
        return -1;
    }

    // The tables last as long as the program and are never freed: made
    // once the socket listens, so that a failed startup leaves none behind.
    string_hash* funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
    linear_hash* socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
    if (funcs == nullptr || socks == nullptr)
        return -1;
    (void)functions_register(funcs); // the built-in names always fit
    connection_loop(funcs, socks, socksrv);
}
