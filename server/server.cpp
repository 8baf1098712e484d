// server.cpp - startup and the one connection loop. The loop sleeps only in
// select, accepts at most one connection per listening socket and serves
// each ready connection once in a pass, in the phase its record shows
// (socketdata_phase). A complete request is answered at once, but a file
// body that does not go out at once stays in flight, sent as its socket has
// room (what the client sends meanwhile is dropped), and a connection whose
// client may still be sending lingers in its slot after the reply; the
// same passes serve them until they are removed. Sockets block (with the
// send time-out) except for a body in flight.
//
// What each phase waits for, its time bound, who serves it and whether the
// idle sweep takes it:
//
// | phase    | waits for               | time bound               | served by        | swept |
// |----------|-------------------------|--------------------------|------------------|-------|
// | head     | bytes to read           | the idle sweep           | head_phase       | yes   |
// | content  | bytes to read           | the idle sweep           | body_phase       | yes   |
// | sending  | room to send, and bytes | 10 s without progress,   | sending_phase,   | no    |
// |          | to drop while it drops  | from heard               | sending_drop     |       |
// | linger   | bytes to drop           | 5 s, linger_end          | linger_phase     | yes   |
// | waiting  | the GPIO lines' edges   | 2 s, wait_end; a change  | sets_build, with | yes   |
// |          | (gpio_wait_events)      | answers it at once       | gpio_wait_answer |       |
// | answered | nothing: it lingers or is removed in the pass that answered it          |
//
// The file is in the order of a connection's life: the phase handlers, the
// listener (listening sockets, accept with its pause and the spare
// descriptor, taking a slot by the fair share), the loop, then startup.
// The record's transitions (record.h) alone write the phase; every
// other field a handler writes belongs to the phase it serves.
#include "server/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The read set's macros take the descriptor as it is (0..FD_SETSIZE-1
// here): glibc's divide it by an int, musl's by an unsigned size, which
// -Wsign-conversion would report at each use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
void readset_add(fd_set* set, int sock) { FD_SET(sock, set); }

bool readset_has(const fd_set* set, int sock) { return FD_ISSET(sock, set); }
#pragma GCC diagnostic pop

// The clock as the loop read it when select last returned: the time of
// what the pass that follows serves (progress, the start of a pause).
uint32_t loop_now;

constexpr uint32_t STALL_MILLISECONDS = static_cast<uint32_t>(QBWEB_SEND_STALL_SECONDS) * 1000u;
constexpr int IDLE_MILLISECONDS = QBWEB_IDLE_SECONDS * 1000;
static_assert(QBWEB_GPIO_WAIT_MILLISECONDS < IDLE_MILLISECONDS,
              "a GPIO wait ends before the idle sweep");
static_assert(QBWEB_GPIO_WAITERS < QBWEB_MAX_CONNECTIONS, "waiting clients leave slots for others");
// How long the listening socket stays out of the read set after an accept
// that failed for want of descriptors or memory, unless a connection ends
// first.
constexpr int ACCEPT_PAUSE_MILLISECONDS = 250;
// The most receives that a lingering connection gets in one pass, and the
// bytes of each: a refused upload is dropped in a few passes.
constexpr int LINGER_RECEIVES = 8;
constexpr size_t LINGER_SINK = 16384;

// Listening sockets at most: one on every address where the build offers
// no choice of addresses.
constexpr unsigned int LISTENERS = QBWEB_LISTEN_CHOICE ? QBWEB_LISTEN_MAX : 1;

// The listening sockets and what the loop keeps beside them.
struct listener {
    int socks[LISTENERS]; // the listening sockets, count of them
    unsigned int count;
    int spare;          // a descriptor held for shedding a connection when none is left, or -1
    bool paused;        // out of the read set after a failed accept
    uint32_t resume_at; // when a pause ends: monotonic milliseconds
    unsigned int held;  // connections open when the pause began
    unsigned int open;  // connections open when select was last called
};

// The listening sockets that l holds: 1 where the build offers no choice.
unsigned int listeners(const listener* l) { return QBWEB_LISTEN_CHOICE ? l->count : 1; }

// The phase handlers.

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
    d->heard = loop_now;
    socketdata_linger(d, QBWEB_LINGER_BYTES,
                      d->heard + static_cast<uint32_t>(QBWEB_LINGER_SECONDS) * 1000u);
}

// Ends the connection of d after its reply. A client that may still be
// sending (more_coming: the request was refused before it was all read), or
// one whose further bytes (a second request, more content than announced)
// are already queued, gets the lingering phase; so does a reply whose file
// body was too large to go with its head, which a late byte would
// otherwise cut by a reset while the kernel still holds its end. Any other
// connection is closed at once, after one receive that finds nothing
// queued: the same two calls as a plain drain and close.
void connection_end(linear_hash* socks, socket_data* d, bool more_coming)
{
    if (!more_coming && d->way == SOCKETDATA_WAY_NONE) {
        char sink[4096];
        if (recv(d->sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
            socketdata_remove(socks, d->sock); // nothing queued, or the peer is done
            return;
        }
    }
    connection_linger(socks, d);
}

// Every reply comes here once it has been handed to its socket: it goes to
// the access log, and the connection ends (more_coming as for
// connection_end), or stays in the sending phase with its stall bound when
// its file body is in flight.
void reply_end(linear_hash* socks, socket_data* d, bool more_coming)
{
    if constexpr (QBWEB_ACCESS_LOG)
        log_reply(d);
    if (socketdata_phase(d) == SOCKETDATA_SENDING) {
        d->heard = loop_now;            // its stall bound counts from here
        d->linger = QBWEB_LINGER_BYTES; // the client's bytes that may be dropped meanwhile
    } else {
        connection_end(socks, d, more_coming);
    }
}

// Answers the complete request of d (a waiting one later, when the loop
// ends its wait) and ends its reply.
void request_finish(string_hash* funcs, linear_hash* socks, socket_data* d)
{
    (void)qbweb_filter(funcs, d); // always 0: every request is answered
    if (socketdata_phase(d) != SOCKETDATA_WAITING)
        reply_end(socks, d, false);
}

// Answers d with the error page for code and ends the connection; the rest
// of the request may still be on its way.
void request_refuse(linear_hash* socks, socket_data* d, int code)
{
    (void)qbweb_error_page(d, code); // the connection ends whether or not it was sent
    reply_end(socks, d, true);
}

// Answers d, whose content would take storage beyond the content budget,
// with 503 and when to try again, and ends the connection.
void request_busy(linear_hash* socks, socket_data* d)
{
    (void)qbweb_busy(d, "Busy: too much content in hand. Try again shortly.\n");
    reply_end(socks, d, true);
}

// Receives that drop what the client sent, at most *room bytes (lowered by
// what came) and a bounded number of receives. Returns 1 when the client
// may send more (nothing more queued now, the receives used up or *room
// reached 0), 0 when it has closed its side, -1 when the connection failed.
int input_drop(int sock, uint32_t* room)
{
    char sink[LINGER_SINK];
    for (int i = 0; *room > 0 && i < LINGER_RECEIVES; ++i) {
        size_t take = *room < sizeof sink ? *room : sizeof sink;
        ssize_t n = recv(sock, sink, take, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (n <= 0)
            return n == 0 ? 0 : -1;
        *room -= static_cast<uint32_t>(n);
        if (static_cast<size_t>(n) < take)
            return 1; // all that was queued
    }
    return 1;
}

// The lingering phase: what came is dropped, and the connection removed
// once the client has closed (or reset) or the byte bound is reached. The
// time bound is kept by the loop.
void linger_phase(linear_hash* socks, socket_data* d)
{
    if (input_drop(d->sock, &d->linger) <= 0 || d->linger == 0)
        socketdata_remove(socks, d->sock); // closed or reset by the peer, or the byte bound
}

// While a body is in flight the client's further bytes are dropped as they
// come, up to the lingering byte bound (linger holds what is left of it):
// unread, they would fill the receive window, and a client that sends them
// all before it reads the reply would wait on the server as the server
// waits on it. A client that has closed its side gets the rest of the body
// all the same: linger goes to 0, and the socket is read no more. A reset
// ends the connection.
void sending_drop(linear_hash* socks, socket_data* d)
{
    int r = input_drop(d->sock, &d->linger);
    if (r < 0)
        socketdata_remove(socks, d->sock);
    else if (r == 0)
        d->linger = 0;
}

// The sending phase: more of the body in flight, as the socket takes it. A
// send that moves bytes renews the stall bound; the body's end, whole or
// short, starts the lingering phase.
void sending_phase(linear_hash* socks, socket_data* d)
{
    if (qbweb_file_continue(d) > 0)
        d->heard = loop_now;
    if (socketdata_phase(d) != SOCKETDATA_SENDING)
        connection_end(socks, d, false);
}

// One receive into buf. Returns the bytes received, 0 when the connection
// was removed (peer closed, or a hard error), or -1 when nothing came this
// time and the connection stays (an interrupted receive).
ssize_t connection_receive(linear_hash* socks, socket_data* d, char* buf, size_t room)
{
    ssize_t n = recv(d->sock, buf, room, 0);
    if (n > 0) {
        d->heard = loop_now; // progress, for the fair share of the slots
        return n;
    }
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
        if (!socketdata_content(d, d->size)) {
            request_busy(socks, d);
            return;
        }
        memcpy(d->body, d->head + head_end, early);
    }
    d->recv = early;
    socketdata_gather(d);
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

// The listener.

// Opens a listening socket for port and fills *at and *size with the
// address to bind it to. *at comes zeroed, or holding the IPv4 or IPv6
// address that it is to listen on alone (then an IPv6 one takes IPv6
// clients only). Zeroed, the address is ::, and the IPv6 socket takes IPv4
// clients too (they arrive as ::ffff:a.b.c.d), so one socket and one
// select serve both. Where the kernel refuses it (EAFNOSUPPORT without
// IPv6, or a sandbox that allows IPv4 only) or the mapped addresses cannot
// be turned on, the plain IPv4 socket on 0.0.0.0 is made instead. Returns
// the socket, or -1 with errno set, which the bind that follows reports as
// its failure.
int listener_open(uint16_t port, listen_address* at, socklen_t* size)
{
    sa_family_t family = QBWEB_LISTEN_CHOICE ? at->v6.sin6_family : 0;
    if (family != AF_INET) {
        int sock = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (sock >= 0) {
            // Off whatever net.ipv6.bindv6only says, or IPv4 clients are
            // refused; on for an address of its own.
            int32_t v6only = family == AF_INET6 ? 1 : 0;
            if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) {
                at->v6.sin6_family = AF_INET6;
                at->v6.sin6_port = htons(port);
                *size = sizeof at->v6;
                return sock;
            }
            (void)close(sock); // an IPv6-only socket would serve fewer clients than IPv4
        }
        if (family == AF_INET6)
            return -1;
    }
    at->v4.sin_family = AF_INET;
    at->v4.sin_port = htons(port);
    *size = sizeof at->v4;
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

// Opens the listening socket on port, at the address *at as listener_open
// takes it, with its options, binds it and listens. Returns the socket, or
// -1 with errno set and in *failure what could not be done: "bind to
// address" or "listen to port".
int listener_start(uint16_t port, listen_address* at, const char** failure)
{
    socklen_t address_size = 0;
    int sock = listener_open(port, at, &address_size);
    int32_t reuse = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // A reply that makes no progress for this long fails its send and is
    // abandoned, so one client that stops reading cannot stall the others.
    // Linux copies the option into every accepted socket, so it is set once
    // here rather than once per connection.
    timeval stall = {QBWEB_SEND_STALL_SECONDS, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    // Corked, the pieces of a reply (a head, then a page or a file piece) leave
    // in full segments instead of one small segment per send, the second of
    // which would wait for the first one's acknowledgement; the close that
    // ends every connection, or the shutdown that starts a lingering one,
    // sends what is left. The sends are unchanged: plain sends with flags 0.
    // Accepted sockets inherit the option too.
    int32_t cork = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (bind(sock, reinterpret_cast<sockaddr*>(at), address_size) != 0) {
        *failure = "bind to address";
        return -1;
    }
    // The loop waits on the listening socket with select, so it must fit
    // the read set: a number of 1024 or more means every lower descriptor
    // is taken, and startup fails as a listen would with no descriptor left.
    if (sock >= FD_SETSIZE) {
        errno = EMFILE;
    } else if (listen(sock, QBWEB_BACKLOG) == 0) {
        return sock;
    }
    *failure = "listen to port";
    return -1;
}

// Slots of the table, every one of them held, that the host holds.
unsigned int host_slots(linear_hash* socks, const uint32_t* host)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < socks->max; ++i) {
        const socket_data* d = socketdata_slot(socks, i);
        n += d->host[0] == host[0] && d->host[1] == host[1] ? 1u : 0u;
    }
    return n;
}

// The connection that yields its slot to a newcomer from host when every
// slot is held, or null. First the fair share between hosts: a newcomer
// from a host that holds fewer slots than the host holding the most takes
// the slot of that host's connection that has waited longest without
// progress, among those that have not begun their reply (the head and
// content phases) or have sent it (lingering), and of a host that holds
// more than half the slots a body in flight too. Else the connection that
// has lingered longest, whose reply has gone, whatever its host.
socket_data* slot_yielder(linear_hash* socks, const uint32_t* host)
{
    unsigned int most = 0;
    for (unsigned int i = 0; i < socks->max; ++i) {
        unsigned int n = host_slots(socks, socketdata_slot(socks, i)->host);
        most = n > most ? n : most;
    }
    bool fair = host_slots(socks, host) < most;
    socket_data* best = nullptr;
    uint32_t best_at = 0;
    bool best_fair = false;
    for (unsigned int i = 0; i < socks->max; ++i) {
        socket_data* d = socketdata_slot(socks, i);
        socketdata_phase_kind phase = socketdata_phase(d);
        // Every phase but waiting and sending, and sending too from a host
        // holding more than half (none is answered while a newcomer waits).
        bool open =
            phase != SOCKETDATA_WAITING && (phase != SOCKETDATA_SENDING || most * 2 > socks->max);
        bool share = fair && open && host_slots(socks, d->host) == most;
        if (!share && (best_fair || phase != SOCKETDATA_LINGER))
            continue;
        uint32_t at = d->heard;
        if (best == nullptr || share != best_fair || static_cast<int32_t>(at - best_at) < 0) {
            best = d;
            best_at = at;
            best_fair = share;
        }
    }
    return best;
}

// A free slot for sock from host, or the slot that slot_yielder gives it,
// ended for it. Null when every slot is busy otherwise.
uchar* slot_take(linear_hash* socks, int sock, const uint32_t* host)
{
    uchar* slot = linear_hash_set(socks, static_cast<unsigned int>(sock));
    if (slot != nullptr)
        return slot;
    socket_data* yielding = slot_yielder(socks, host);
    if (yielding == nullptr)
        return nullptr;
    socketdata_remove(socks, yielding->sock);
    return linear_hash_set(socks, static_cast<unsigned int>(sock));
}

// The descriptor held in reserve for shedding a connection when no other
// is left, or -1. It goes above the read set where the limit allows, so
// that it takes no number that a connection could use.
int spare_open()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int high = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high < 0)
        return fd;
    (void)close(fd);
    return high;
}

// After an accept that failed with error: with no descriptor left, the
// spare one is given up for a moment so that the waiting connection can be
// taken and closed, as a surplus one is; and the listening socket leaves
// the read set for a short while, so that the loop does not spin on a
// connection that it cannot take. True when a connection was shed.
bool accept_failed(listener* l, int from, int error)
{
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        return false; // the connection went away, or a signal came: try again
    bool shed = false;
    if ((error == EMFILE || error == ENFILE) && l->spare >= 0) {
        (void)close(l->spare);
        int sock = accept(from, nullptr, nullptr);
        if (sock >= 0) {
            (void)close(sock);
            shed = true;
        }
        l->spare = spare_open();
    }
    l->paused = true;
    l->resume_at = loop_now + ACCEPT_PAUSE_MILLISECONDS;
    l->held = l->open;
    return shed;
}

// The host of a peer as two words: an IPv6 address's /64, or an IPv4
// address (one that comes mapped into IPv6 too) behind a zero word; an
// IPv6 address of the /64 of zeros, which holds the mapped ones and the
// loopback address, is taken by its last word as well.
void host_of(const listen_address* peer, uint32_t* host)
{
    memcpy(host, peer->v6.sin6_addr.s6_addr, 8);
    if (peer->v4.sin_family == AF_INET) {
        host[0] = 0;
        memcpy(&host[1], &peer->v4.sin_addr, 4);
    } else if (host[0] == 0 && host[1] == 0) {
        memcpy(&host[1], peer->v6.sin6_addr.s6_addr + 12, 4); // ::ffff:a.b.c.d, or ::1
    }
}

// Takes in one new connection, or closes it at once, without a reply, when
// it cannot be kept: no free slot and none yielded to it, or a descriptor
// that does not fit the read set. A failed accept stores nothing. True when
// a connection was kept or shed: one closed at once is no activity.
bool connection_accept(linear_hash* socks, listener* l, int from)
{
    listen_address peer;
    socklen_t peer_size = sizeof peer;
    int sock = accept(from, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (sock < 0)
        return accept_failed(l, from, errno);
    uint32_t host[2];
    host_of(&peer, host);
    uchar* slot = sock < FD_SETSIZE ? slot_take(socks, sock, host) : nullptr;
    if (slot == nullptr) {
        (void)close(sock);
        return false;
    }
    memset(slot, 0, socks->unit);
    socket_data* d = static_cast<socket_data*>(static_cast<void*>(slot)); // an aligned slot
    d->sock = sock; // its send time-out comes from the listening socket
    d->host[0] = host[0];
    d->host[1] = host[1];
    d->heard = loop_now;
    return true;
}

// The loop.

// Lowers *wait to the time left until end, and tells whether end has passed.
bool deadline_passed(uint32_t end, uint32_t now, int* wait)
{
    int32_t remaining = static_cast<int32_t>(end - now);
    if (remaining <= 0)
        return true;
    if (remaining < *wait)
        *wait = remaining;
    return false;
}

// Builds the sets for select, as the phases' table at the top says: a
// lingering connection or body in flight whose time bound has passed is
// removed, and *wait lowered to the next time bound (0 when a wait is over
// already, after a change). While a connection waits, the descriptors of
// the GPIO lines' edges go into reads and excepts. The listening sockets
// are in the read set unless a pause holds them out. Returns the highest
// descriptor.
int sets_build(linear_hash* socks, listener* l, fd_set* reads, fd_set* writes, fd_set* excepts,
               int* wait)
{
    FD_ZERO(reads);
    FD_ZERO(writes);
    FD_ZERO(excepts);
    uint32_t now = qbweb_clock_ms();
    int highest = 0;
    unsigned int open_now = 0;
    unsigned int waiting = 0;
    uint32_t changes = gpio_wait_news(nullptr, nullptr);
    for (unsigned int i = 0; i < socks->max; ++i) {
        socket_data* d = socketdata_slot(socks, i);
        if (d->sock == -1)
            continue;
        socketdata_phase_kind phase = socketdata_phase(d);
        uint32_t end = d->heard + STALL_MILLISECONDS;
        switch (phase) {
        case SOCKETDATA_WAITING:
            if (d->wait_mark == changes && !deadline_passed(d->wait_end, now, wait)) {
                ++open_now;
                ++waiting;
                continue; // read no more
            }
            socketdata_waited(d);      // a change since it began, or its time is up
            (void)gpio_wait_answer(d); // the connection ends whether or not it was sent
            reply_end(socks, d, false);
            continue; // a lingering one is read from the next pass on
        case SOCKETDATA_LINGER:
            end = d->linger_end;
            [[fallthrough]];
        case SOCKETDATA_SENDING:
            if (deadline_passed(end, now, wait)) {
                socketdata_remove(socks, d->sock); // its time bound has passed
                continue;
            }
            break;
        default:
            break;
        }
        ++open_now;
        if (phase == SOCKETDATA_SENDING)
            readset_add(writes, d->sock);
        if (phase != SOCKETDATA_SENDING || d->linger != 0)
            readset_add(reads, d->sock);
        if (d->sock > highest)
            highest = d->sock;
    }
    gpio_wait_events(waiting, reads, excepts, &highest);
    l->open = open_now;
    if (l->paused && (open_now < l->held || deadline_passed(l->resume_at, now, wait)))
        l->paused = false; // a connection ended, or the pause is over
    for (unsigned int i = 0; i < listeners(l); ++i) {
        if (!l->paused)
            readset_add(reads, l->socks[i]);
        highest = l->socks[i] > highest ? l->socks[i] : highest;
    }
    return highest;
}

// The idle sweep: every connection is closed and its content storage
// released, but a body in flight, which has a time bound of its own.
void idle_sweep(linear_hash* socks)
{
    for (unsigned int i = 0; i < socks->max; ++i) {
        socket_data* d = socketdata_slot(socks, i);
        if (d->sock != -1 && socketdata_phase(d) != SOCKETDATA_SENDING)
            socketdata_remove(socks, d->sock);
    }
}

// Serves what select found ready: a new connection first, then each ready
// connection in its phase. A connection beyond the 12 is closed, and the
// pass still serves the ready ones: ending the pass there would let a
// steady stream of surplus connections keep the 12 from ever being served.
// True when anything happened but a failed accept.
bool ready_serve(string_hash* funcs, linear_hash* socks, listener* l, const fd_set* reads,
                 const fd_set* writes, int ready)
{
    unsigned int left = static_cast<unsigned int>(ready);
    bool active = false;
    for (unsigned int n = 0; n < listeners(l); ++n) {
        if (!readset_has(reads, l->socks[n]))
            continue;
        --left;
        active |= connection_accept(socks, l, l->socks[n]);
    }
    for (unsigned int i = 0; i < socks->max && left > 0; ++i) {
        socket_data* d = socketdata_slot(socks, i);
        if (d->sock == -1)
            continue;
        socketdata_phase_kind phase = socketdata_phase(d);
        bool readable = readset_has(reads, d->sock);
        bool writable = readset_has(writes, d->sock);
        unsigned int found = (readable ? 1u : 0u) + (writable ? 1u : 0u);
        if (found == 0)
            continue;
        left -= found < left ? found : left;
        active = true;
        if (phase == SOCKETDATA_SENDING) {
            int sock = d->sock;
            if (readable)
                sending_drop(socks, d);
            if (writable && d->sock == sock)
                sending_phase(socks, d);
        } else if (phase == SOCKETDATA_LINGER)
            linger_phase(socks, d);
        else if (phase == SOCKETDATA_HEAD)
            head_phase(funcs, socks, d);
        else
            body_phase(funcs, socks, d);
    }
    return active;
}

[[noreturn]] void connection_loop(string_hash* funcs, linear_hash* socks, listener* l)
{
    // Milliseconds that select has waited in a row with nothing happening. A
    // wait is cut short to keep a time bound, and the idle sweep comes once
    // the waits add up to the idle time.
    int quiet = 0;
    loop_now = qbweb_clock_ms();
    for (;;) {
        fd_set reads;
        fd_set writes;
        fd_set excepts;
        int wait = IDLE_MILLISECONDS - quiet;
        int highest = sets_build(socks, l, &reads, &writes, &excepts, &wait);
        // pselect takes its time-out in nanoseconds: a 32-bit C library
        // with 64-bit time hands it on as it is, where select's microseconds
        // would need a 64-bit division (2.3 KB of the static MIPS binary).
        timespec timeout = {wait / 1000, (wait % 1000) * 1000000L};
        int ready = pselect(highest + 1, &reads, &writes, &excepts, &timeout, nullptr);
        if (ready < 0)
            continue; // interrupted: the sets mean nothing, and no sweep
        uint32_t before = loop_now;
        loop_now = qbweb_clock_ms();
        (void)gpio_wait_news(&reads, &excepts); // the next pass answers the waits it ends
        if (ready > 0 && ready_serve(funcs, socks, l, &reads, &writes, ready))
            quiet = 0;
        // A pass with nothing but a newcomer closed at once, or a failed
        // accept, counts the time since the last one as quiet.
        else if ((quiet += ready == 0 ? wait : static_cast<int>(loop_now - before)) >=
                 IDLE_MILLISECONDS) {
            quiet = 0;
            idle_sweep(socks);
        }
    }
}

// Writes "can not WHAT, N:TEXT.\n" to standard output and the log for the
// error number N and its text.
void startup_failure(const char* what, int error)
{
    char line[256];
    size_t n =
        qbweb_format(line, sizeof line, "can not %s, %d:%s.\n", what, error, strerror(error));
    (void)write(STDOUT_FILENO, line, n);
    log_line(QBWEB_LOG_ERROR, line);
}

// SIGTERM or SIGINT: the stop goes to the log, and the process ends. The
// connections end with it, as the kernel closes their sockets.
[[noreturn]] void server_stop(int)
{
    log_line(QBWEB_LOG_NOTICE, "stopped");
    _exit(0);
}

} // namespace

int server_main(int argc, char** argv, listen_address* at, unsigned int count)
{
    if (settings_read(&g_set, argc, argv) != 0) {
        static const char USAGE[] = "usage: qbweb [port] [home]\n";
        (void)write(STDOUT_FILENO, USAGE, sizeof USAGE - 1);
        return -1;
    }
    // A root that is not there would answer 404 to everything: the start
    // stops instead. O_PATH needs no read permission, which serving files
    // does not need either.
    int root = open(g_set.base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        startup_failure("open the document root", errno);
        return -1;
    }
    (void)close(root);
    // Sign-in is on when its file is there; a file that cannot be used
    // stops the start, so functions are never served unprotected by mistake.
    char refused[320];
    int signin = signin_load(&g_signin, QBWEB_AUTH_FILE_PATH, refused, sizeof refused);
    if (signin < 0) {
        (void)write(STDERR_FILENO, refused, strlen(refused));
        log_line(QBWEB_LOG_ERROR, refused + 7); // the line begins "qbweb: ", as the log's tag does
        return -1;
    }
    signal(SIGPIPE, SIG_IGN); // a send to a vanished peer fails instead of ending us
    if constexpr (QBWEB_ACCESS_LOG) {
        const char* access = getenv("QBWEB_ACCESS_LOG");
        g_access_log = access != nullptr && access[0] != '\0' && strcmp(access, "0") != 0;
    }

    // One socket on every address, or one on each address chosen.
    listener l;
    memset(&l, 0, sizeof l);
    listen_address every;
    memset(&every, 0, sizeof every);
    l.count = count != 0 ? count : 1;
    if (count == 0)
        at = &every;
    for (unsigned int i = 0; i < listeners(&l); ++i) {
        const char* failure = nullptr;
        l.socks[i] = listener_start(g_set.port, &at[i], &failure);
        if (l.socks[i] < 0) {
            int error = errno;
            startup_failure(failure, error);
            return -1;
        }
    }

    // The tables last as long as the program and are never freed: made
    // once the socket listens, so that a failed startup leaves none behind.
    string_hash* funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
    linear_hash* socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
    if (funcs == nullptr || socks == nullptr)
        return -1;
    (void)functions_register(funcs); // the built-in names always fit
    l.spare = spare_open();
    log_start(signin > 0);
    signal(SIGTERM, server_stop);
    signal(SIGINT, server_stop);
    connection_loop(funcs, socks, &l);
}
