// The server sets its send time-out and TCP_CORK once, on the listening
// socket, and counts on the kernel to copy both into every accepted socket.
// These tests check that the kernel (or the emulator in front of it) does,
// for each listener the server may have: the dual-stack IPv6 socket, with
// IPv4 clients (mapped addresses) and IPv6 clients, and the IPv4 socket of
// a kernel without IPv6.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Families {
    const char* name;
    int listener; // AF_INET6: on ::, IPV6_V6ONLY off, as the server listens
    int client;   // connects to 127.0.0.1 or ::1
};

const Families FAMILIES[] = {
    {"IPv6 listener, IPv4 client", AF_INET6, AF_INET},
    {"IPv6 listener, IPv6 client", AF_INET6, AF_INET6},
    {"IPv4 listener, IPv4 client", AF_INET, AF_INET},
};

// The send time-out of fd, in seconds and microseconds. A 32-bit C library
// with 64-bit time (musl) asks for the option's 64-bit-time form; qemu's
// user mode (7.2) answers that form with the seconds alone, as a 4-byte int.
// For that C library only, such an answer is read as what it is.
::testing::AssertionResult send_timeout(int fd, long long* sec, long long* usec)
{
    union {
        timeval tv;
        int seconds;
    } got;
    memset(&got, 0xa5, sizeof got);
    socklen_t size = sizeof got.tv;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &got, &size) != 0)
        return ::testing::AssertionFailure() << "getsockopt: " << strerror(errno);
    if (size == sizeof got.tv) {
        *sec = got.tv.tv_sec;
        *usec = got.tv.tv_usec;
        return ::testing::AssertionSuccess();
    }
    if (sizeof(time_t) > sizeof(long) && size == sizeof got.seconds) {
        *sec = got.seconds;
        *usec = 0;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "getsockopt answered " << size << " bytes";
}

// The loopback address of family at port (network order): 127.0.0.1 or
// ::1; the any address instead when any is set.
sockaddr_storage address_of(int family, in_port_t port, bool any)
{
    sockaddr_storage at = {};
    if (family == AF_INET6) {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&at);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = any ? in6addr_any : in6addr_loopback;
        v6->sin6_port = port;
    } else {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&at);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        v4->sin_port = port;
    }
    return at;
}

socklen_t address_size(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A listening socket with a free port, a client connected to it and the
// accepted server end; every descriptor is closed at the end.
struct Connection {
    Families families;
    int listener = -1, client = -1, accepted = -1;
    in_port_t port = 0;

    ~Connection()
    {
        for (int fd : {accepted, client, listener})
            if (fd >= 0)
                close(fd);
    }

    // Makes and binds the listener; its options are set after this.
    void Open()
    {
        listener = socket(families.listener, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_GE(listener, 0);
        int v6only = 0;
        if (families.listener == AF_INET6) {
            ASSERT_EQ(0, setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only));
        }
        sockaddr_storage at = address_of(families.listener, 0, families.listener == AF_INET6);
        socklen_t size = address_size(families.listener);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&at), size));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size));
        port = families.listener == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&at)->sin_port;
    }

    // Listens, connects and accepts.
    void Connect()
    {
        ASSERT_EQ(0, listen(listener, 4));
        client = socket(families.client, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_GE(client, 0);
        sockaddr_storage to = address_of(families.client, port, false);
        ASSERT_EQ(0,
                  connect(client, reinterpret_cast<sockaddr*>(&to), address_size(families.client)));
        accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
    }

    // The accepted socket's send time-out and cork.
    void AcceptedOptions(long long* sec, long long* usec, int* corked)
    {
        ASSERT_TRUE(send_timeout(accepted, sec, usec));
        socklen_t size = sizeof *corked;
        ASSERT_EQ(0, getsockopt(accepted, IPPROTO_TCP, TCP_CORK, corked, &size));
    }
};

TEST(ListeningSocket, AcceptedSocketInheritsSendTimeoutAndCork)
{
    for (const Families& families : FAMILIES) {
        SCOPED_TRACE(families.name);
        Connection c{families};
        ASSERT_NO_FATAL_FAILURE(c.Open());
        timeval stall = {10, 0};
        ASSERT_EQ(0, setsockopt(c.listener, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall));
        int cork = 1;
        ASSERT_EQ(0, setsockopt(c.listener, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork));
        ASSERT_NO_FATAL_FAILURE(c.Connect());

        long long sec = -1, usec = -1;
        int corked = 0;
        ASSERT_NO_FATAL_FAILURE(c.AcceptedOptions(&sec, &usec, &corked));
        EXPECT_EQ(10, sec);
        EXPECT_EQ(0, usec);
        EXPECT_NE(0, corked);
    }
}

TEST(ListeningSocket, PlainListenerGivesPlainSockets)
{
    // The counterpart: without the options the accepted socket has neither,
    // so the test above sees inheritance and not a default.
    for (const Families& families : FAMILIES) {
        SCOPED_TRACE(families.name);
        Connection c{families};
        ASSERT_NO_FATAL_FAILURE(c.Open());
        ASSERT_NO_FATAL_FAILURE(c.Connect());
        long long sec = -1, usec = -1;
        int corked = 1;
        ASSERT_NO_FATAL_FAILURE(c.AcceptedOptions(&sec, &usec, &corked));
        EXPECT_EQ(0, sec);
        EXPECT_EQ(0, usec);
        EXPECT_EQ(0, corked);
    }
}

TEST(ListeningSocket, CorkedRepliesArriveWholeWhenClosed)
{
    // Two small sends on a corked socket, then the close: the peer gets every
    // byte, in order, and then the end of the stream.
    for (const Families& families : FAMILIES) {
        SCOPED_TRACE(families.name);
        Connection c{families};
        ASSERT_NO_FATAL_FAILURE(c.Open());
        int cork = 1;
        ASSERT_EQ(0, setsockopt(c.listener, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork));
        ASSERT_NO_FATAL_FAILURE(c.Connect());
        const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
        const char body[] = "hello";
        ASSERT_EQ(static_cast<ssize_t>(sizeof head - 1),
                  send(c.accepted, head, sizeof head - 1, 0));
        ASSERT_EQ(static_cast<ssize_t>(sizeof body - 1),
                  send(c.accepted, body, sizeof body - 1, 0));
        ASSERT_EQ(0, close(c.accepted));
        c.accepted = -1;

        timeval wait = {30, 0}; // bounded: a lost flush fails instead of hanging
        ASSERT_EQ(0, setsockopt(c.client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));
        std::string got;
        char piece[256];
        ssize_t n;
        while (got.size() < 4096 && (n = recv(c.client, piece, sizeof piece, 0)) > 0)
            got.append(piece, static_cast<size_t>(n));
        EXPECT_EQ(0, n) << "the stream did not end with the close";
        EXPECT_EQ(std::string(head) + body, got);
    }
}

} // namespace
