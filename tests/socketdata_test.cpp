// The connection record: its layout (the slot table keys on its first
// word), and its two operations with the ownership rule for body: separate
// storage is released exactly once, a body inside head never.
#include "record/record.h"
#include "server/server.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

static_assert(offsetof(socket_data, sock) == 0, "sock is the slot's key word");
static_assert(offsetof(socket_data, sock) < offsetof(socket_data, used) &&
                  offsetof(socket_data, used) < offsetof(socket_data, head) &&
                  offsetof(socket_data, head) < offsetof(socket_data, size) &&
                  offsetof(socket_data, size) < offsetof(socket_data, recv) &&
                  offsetof(socket_data, recv) < offsetof(socket_data, body) &&
                  offsetof(socket_data, body) < offsetof(socket_data, linger) &&
                  offsetof(socket_data, linger) < offsetof(socket_data, linger_end),
              "fields in the order sock, used, head, size, recv, body, linger, linger_end");
static_assert(std::is_same<decltype(socket_data::sock), int32_t>::value, "sock");
static_assert(std::is_same<decltype(socket_data::used), uint32_t>::value, "used");
static_assert(std::is_same<decltype(socket_data::head), char[4096]>::value, "head");
static_assert(std::is_same<decltype(socket_data::size), uint32_t>::value, "size");
static_assert(std::is_same<decltype(socket_data::recv), uint32_t>::value, "recv");
static_assert(std::is_same<decltype(socket_data::body), char*>::value, "body");
static_assert(std::is_same<decltype(socket_data::linger), uint32_t>::value, "linger");
static_assert(std::is_same<decltype(socket_data::linger_end), uint32_t>::value, "linger_end");

constexpr unsigned int FREE = 0xFFFFFFFFu;

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool fd_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// True when the peer end reads end-of-file within a generous time.
bool peer_sees_eof(int peer)
{
    pollfd p = {peer, POLLIN, 0};
    char byte;
    return poll(&p, 1, 10000) == 1 && read(peer, &byte, 1) == 0;
}

enum body_kind { BODY_NULL, BODY_HEAD_START, BODY_HEAD_MIDDLE, BODY_HEAD_LAST, BODY_HEAP };

struct body_case {
    const char* what;
    body_kind kind;
};

const body_case BODIES[] = {
    {"body null", BODY_NULL},
    {"body at the start of head", BODY_HEAD_START},
    {"body inside head", BODY_HEAD_MIDDLE},
    {"body at the last byte of head", BODY_HEAD_LAST},
    {"body on the heap", BODY_HEAP},
};

// Points d->body as kind says; owned storage is size bytes of content storage.
void place_body(socket_data* d, body_kind kind)
{
    switch (kind) {
    case BODY_NULL:
        d->body = nullptr;
        break;
    case BODY_HEAD_START:
        d->body = d->head;
        break;
    case BODY_HEAD_MIDDLE:
        d->body = d->head + 100;
        break;
    case BODY_HEAD_LAST:
        d->body = d->head + sizeof d->head - 1;
        break;
    case BODY_HEAP:
        ASSERT_TRUE(socketdata_content(d, d->size));
        ASSERT_NE(nullptr, d->body);
        memset(d->body, 'b', d->size);
        break;
    }
}

// A connection table of 12 records and socket pairs for the connections;
// every descriptor the test still holds is closed at the end.
class Connections : public ::testing::Test {
  protected:
    void SetUp() override
    {
        socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
        ASSERT_NE(nullptr, socks);
    }

    void TearDown() override
    {
        for (int fd : open_fds)
            if (fd >= 0)
                (void)close(fd);
        linear_hash_release(socks);
    }

    // A socket pair; returns the server's end and puts the client's in *peer.
    int pair(int* peer)
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) << strerror(errno);
        open_fds.push_back(sv[0]);
        open_fds.push_back(sv[1]);
        *peer = sv[1];
        return sv[0];
    }

    // The descriptor fd is closed now: forget it, so that the end of the test
    // does not close whatever takes its number next.
    void forget(int fd)
    {
        for (int& f : open_fds)
            if (f == fd)
                f = -1;
    }

    // Takes a slot for sock as the connection loop does: the record zeroed,
    // then the socket stored. The head holds a request with some content.
    socket_data* accept_into_slot(int sock)
    {
        uchar* slot = linear_hash_set(socks, static_cast<unsigned int>(sock));
        EXPECT_NE(nullptr, slot);
        if (slot == nullptr)
            return nullptr;
        // Slots start at an offset aligned for any object (tables.h).
        socket_data* d = reinterpret_cast<socket_data*>(static_cast<void*>(slot));
        memset(d, 0, sizeof *d);
        d->sock = sock;
        const char request[] = "POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nContent-Length: 300\r\n\r\non";
        memcpy(d->head, request, sizeof request - 1);
        d->used = sizeof request - 1;
        d->size = 300;
        d->recv = 2;
        return d;
    }

    // A connection as accept_into_slot makes it, its content placed as kind
    // says; its socket goes to *sock and the client's end to *peer.
    socket_data* connection_with_body(body_kind kind, int* sock, int* peer)
    {
        *sock = pair(peer);
        socket_data* d = accept_into_slot(*sock);
        if (d != nullptr)
            place_body(d, kind);
        return d;
    }

    linear_hash* socks = nullptr;
    std::vector<int> open_fds;
};

TEST_F(Connections, SlotsHoldAlignedRecords)
{
    for (unsigned int i = 0; i < socks->max; ++i)
        EXPECT_EQ(0u,
                  reinterpret_cast<uintptr_t>(linear_hash_slot(socks, i)) % alignof(socket_data))
            << "slot " << i;
    EXPECT_EQ(sizeof(socket_data), socks->unit);
}

TEST_F(Connections, RemoveClosesTheSocketReleasesOwnedBodyAndFreesTheSlot)
{
    for (const body_case& c : BODIES) {
        SCOPED_TRACE(c.what);
        int peer = -1, other_peer = -1;
        int sock = pair(&peer);
        int other = pair(&other_peer);
        socket_data* d = accept_into_slot(sock);
        socket_data* o = accept_into_slot(other);
        ASSERT_TRUE(d != nullptr && o != nullptr);
        place_body(d, c.kind);
        o->body = o->head + 10;
        const std::vector<char> other_record(reinterpret_cast<char*>(o),
                                             reinterpret_cast<char*>(o + 1));

        socketdata_remove(socks, sock);

        EXPECT_TRUE(fd_closed(sock)) << "the socket is still open";
        forget(sock);
        EXPECT_TRUE(peer_sees_eof(peer));
        EXPECT_EQ(nullptr, linear_hash_get(socks, static_cast<unsigned int>(sock)));
        EXPECT_EQ(-1, d->sock) << "the slot's key word is the free marker";
        if (c.kind == BODY_HEAP) {
            EXPECT_EQ(nullptr, d->body) << "released storage left behind";
        }
        // The other connection is untouched, its socket open.
        EXPECT_TRUE(linear_hash_get(socks, static_cast<unsigned int>(other)) ==
                    reinterpret_cast<uchar*>(o));
        EXPECT_TRUE(fd_open(other));
        EXPECT_EQ(other_record,
                  std::vector<char>(reinterpret_cast<char*>(o), reinterpret_cast<char*>(o + 1)));
        // The next connection with the same home slot takes the freed slot.
        EXPECT_TRUE(linear_hash_set(socks, static_cast<unsigned int>(sock)) ==
                    reinterpret_cast<uchar*>(d));

        socketdata_remove(socks, other);
        forget(other);
        for (unsigned int i = 0; i < socks->max; ++i) {
            unsigned int key;
            memcpy(&key, linear_hash_slot(socks, i), sizeof key);
            ASSERT_EQ(FREE, key) << "slot " << i;
        }
    }
}

TEST_F(Connections, RemoveOfASocketNoSlotHoldsLeavesTheTable)
{
    int peer = -1, stray_peer = -1;
    int sock = pair(&peer);
    int stray = pair(&stray_peer);
    socket_data* d = accept_into_slot(sock);
    ASSERT_NE(nullptr, d);
    d->body = d->head + 60;
    const size_t storage = static_cast<size_t>(socks->unit) * socks->max;
    std::vector<uchar> before(socks->data, socks->data + storage);

    struct {
        const char* what;
        int32_t sock;
        bool closed; // the descriptor is closed all the same
    } const cases[] = {
        {"a socket in no slot", stray, true},
        {"the free marker", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        socketdata_remove(socks, c.sock);
        EXPECT_EQ(before, std::vector<uchar>(socks->data, socks->data + storage));
        if (c.closed) {
            EXPECT_TRUE(fd_closed(c.sock));
            forget(c.sock);
        }
        EXPECT_TRUE(fd_open(sock));
    }
}

TEST(SocketdataOwnsBody, OnlyStorageOutsideHeadIsOwned)
{
    socket_data* d = static_cast<socket_data*>(calloc(1, sizeof(socket_data)));
    ASSERT_NE(nullptr, d);
    char* heap = static_cast<char*>(malloc(16));
    ASSERT_NE(nullptr, heap);
    uintptr_t start = reinterpret_cast<uintptr_t>(d->head);
    struct {
        const char* what;
        char* body;
        bool owned;
    } const cases[] = {
        {"null", nullptr, false},
        {"start of head", d->head, false},
        {"inside head", d->head + 2048, false},
        {"last byte of head", d->head + sizeof d->head - 1, false},
        {"just past head", d->head + sizeof d->head, true},
        {"just before head", reinterpret_cast<char*>(start - 1), true},
        {"heap storage", heap, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d->body = c.body;
        EXPECT_EQ(c.owned, socketdata_owns_body(d));
    }
    free(heap);
    free(d);
}

TEST_F(Connections, InitKeepsTheSocketAndEmptiesTheRecord)
{
    for (const body_case& c : BODIES) {
        SCOPED_TRACE(c.what);
        int sock = -1, peer = -1;
        socket_data* d = connection_with_body(c.kind, &sock, &peer);
        ASSERT_NE(nullptr, d);
        memset(d->head, 'x', sizeof d->head);
        d->used = sizeof d->head;
        d->recv = 123;
        d->linger = 77;
        d->linger_end = 0xFFFFFFF0u;

        socketdata_init(d);

        EXPECT_EQ(sock, d->sock);
        EXPECT_TRUE(fd_open(sock)) << "init closed the socket";
        EXPECT_EQ(0u, d->used);
        EXPECT_EQ(0u, d->size);
        EXPECT_EQ(0u, d->recv);
        EXPECT_EQ(0u, d->linger) << "a readied record must not read as lingering";
        EXPECT_EQ(0u, d->linger_end);
        if (c.kind == BODY_HEAP || c.kind == BODY_NULL) {
            EXPECT_EQ(nullptr, d->body);
        }
        for (size_t i = 0; i < sizeof d->head; ++i)
            ASSERT_EQ('\0', d->head[i]) << "head byte " << i;
        EXPECT_TRUE(linear_hash_get(socks, static_cast<unsigned int>(sock)) ==
                    reinterpret_cast<uchar*>(d))
            << "the record still holds its slot";

        socketdata_remove(socks, sock);
        forget(sock);
    }
}

// A lingering record may hold its slot for seconds: its content storage
// (up to 1 MiB) is released at once, and what the loop still needs (the
// socket, the slot, the bounds) stays.
TEST_F(Connections, LingerReleasesContentAndKeepsTheConnection)
{
    for (const body_case& c : BODIES) {
        SCOPED_TRACE(c.what);
        int sock = -1, peer = -1;
        socket_data* d = connection_with_body(c.kind, &sock, &peer);
        ASSERT_NE(nullptr, d);
        const std::vector<char> head(d->head, d->head + sizeof d->head);
        const uint32_t used = d->used;

        socketdata_linger(d, QBWEB_LINGER_BYTES, 0xFFFFFF00u);

        EXPECT_EQ(sock, d->sock);
        EXPECT_TRUE(fd_open(sock)) << "lingering closed the socket";
        EXPECT_EQ(QBWEB_LINGER_BYTES, d->linger);
        EXPECT_EQ(0xFFFFFF00u, d->linger_end);
        EXPECT_EQ(nullptr, d->body) << "content storage kept while lingering";
        EXPECT_EQ(0u, d->size);
        EXPECT_EQ(0u, d->recv);
        EXPECT_EQ(used, d->used);
        EXPECT_EQ(head, std::vector<char>(d->head, d->head + sizeof d->head));
        EXPECT_TRUE(linear_hash_get(socks, static_cast<unsigned int>(sock)) ==
                    reinterpret_cast<uchar*>(d))
            << "the lingering connection lost its slot";

        socketdata_remove(socks, sock);
        forget(sock);
        EXPECT_TRUE(peer_sees_eof(peer));
    }
}

} // namespace

// All content storage together stays within the budget: storage up to it
// is given, a byte beyond it is refused, and what a record gives back can
// be taken again.
TEST(SocketdataContent, StaysWithinTheBudget)
{
    const uint32_t before = socketdata_content_held();
    ASSERT_EQ(0u, before) << "content storage left over from another test";
    constexpr uint32_t piece = 1u << 20;
    const uint32_t whole = QBWEB_CONTENT_BUDGET / piece;
    std::vector<socket_data> records(whole + 1);
    for (uint32_t i = 0; i < whole; ++i) {
        records[i].size = piece;
        ASSERT_TRUE(socketdata_content(&records[i], piece)) << "piece " << i;
        records[i].body[0] = 'a';
        records[i].body[piece - 1] = 'z'; // the whole of it is there
    }
    const uint32_t rest = QBWEB_CONTENT_BUDGET - whole * piece;
    socket_data& extra = records[whole];
    struct {
        const char* what;
        uint32_t size;
        bool given;
    } const cases[] = {
        {"nothing", 0, false},
        {"one byte beyond the budget", rest + 1, false},
        {"far beyond the budget", UINT32_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        extra.body = nullptr;
        EXPECT_EQ(c.given, socketdata_content(&extra, c.size));
        EXPECT_EQ(nullptr, extra.body) << "a refusal changed body";
    }
    EXPECT_EQ(whole * piece, socketdata_content_held());
    socketdata_init(&records[0]); // gives its storage back
    EXPECT_EQ(nullptr, records[0].body);
    EXPECT_EQ((whole - 1) * piece, socketdata_content_held());
    extra.size = piece;
    ASSERT_TRUE(socketdata_content(&extra, piece)) << "storage given back was not taken again";
    for (socket_data& r : records)
        socketdata_init(&r);
    EXPECT_EQ(before, socketdata_content_held());
}

// A body in flight keeps its file in the record; every way out of the
// phase closes it once, and the record no longer reads as sending.
TEST_F(Connections, EveryEndOfABodyInFlightClosesItsFile)
{
    enum end_kind { SENT, ALL_SENT, REMOVED, READIED, LINGERED };
    const struct {
        const char* what;
        end_kind how;
    } cases[] = {
        {"the body ended short", SENT},
        {"the body's last byte counted off, then ended", ALL_SENT},
        {"the connection removed", REMOVED},
        {"the record readied", READIED},
        {"the lingering phase begun", LINGERED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int sock = -1, peer = -1;
        socket_data* d = connection_with_body(BODY_HEAP, &sock, &peer);
        ASSERT_NE(nullptr, d);
        int file = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        socketdata_send(d, file, uint64_t(6) << 30);
        EXPECT_EQ(SOCKETDATA_SENDING, socketdata_phase(d));
        EXPECT_EQ(nullptr, d->body) << "content storage kept while the body is in flight";
        EXPECT_EQ(0u, socketdata_content_held());
        EXPECT_EQ(0u, d->size);
        EXPECT_EQ(uint32_t(SOCKETDATA_WAY_SENDFILE), d->way);
        switch (c.how) {
        case ALL_SENT:
            d->left = 0;
            socketdata_sent(d);
            break;
        case SENT:
            socketdata_sent(d);
            EXPECT_EQ(uint32_t(SOCKETDATA_WAY_SENDFILE), d->way) << "the way was forgotten";
            break;
        case REMOVED:
            socketdata_remove(socks, sock);
            forget(sock);
            break;
        case READIED:
            socketdata_init(d);
            EXPECT_EQ(uint32_t(SOCKETDATA_WAY_NONE), d->way);
            break;
        case LINGERED:
            socketdata_linger(d, QBWEB_LINGER_BYTES, 1);
            EXPECT_EQ(SOCKETDATA_LINGER, socketdata_phase(d));
            break;
        }
        EXPECT_TRUE(fd_closed(file)) << "the body's file is still open";
        if (c.how != REMOVED) {
            EXPECT_EQ(0u, d->left);
            socketdata_sent(d); // a second end closes nothing more
            socketdata_remove(socks, sock);
            forget(sock);
        }
    }
}
