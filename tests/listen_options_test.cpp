// The server sets its send time-out and TCP_CORK once, on the listening
// socket, and counts on the kernel to copy both into every accepted socket.
// These tests check that the kernel (or the emulator in front of it) does.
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

// A listening socket on 127.0.0.1 with a free port, a client connected to
// it and the accepted server end; every descriptor is closed at the end.
struct ListeningSocket : ::testing::Test {
    int listener = -1, client = -1, accepted = -1;

    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_GE(listener, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
        socklen_t size = sizeof at;
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size));
        port = at.sin_port;
    }

    // Listens, connects and accepts; the options are set before this.
    void Connect()
    {
        ASSERT_EQ(0, listen(listener, 4));
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_GE(client, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = port;
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
        accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
    }

    void TearDown() override
    {
        for (int fd : {accepted, client, listener})
            if (fd >= 0)
                close(fd);
    }

    in_port_t port = 0;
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

TEST_F(ListeningSocket, AcceptedSocketInheritsSendTimeoutAndCork)
{
    timeval stall = {10, 0};
    ASSERT_EQ(0, setsockopt(listener, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall));
    int cork = 1;
    ASSERT_EQ(0, setsockopt(listener, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork));
    Connect();

    long long sec = -1, usec = -1;
    ASSERT_TRUE(send_timeout(accepted, &sec, &usec));
    EXPECT_EQ(10, sec);
    EXPECT_EQ(0, usec);

    int corked = 0;
    socklen_t size = sizeof corked;
    ASSERT_EQ(0, getsockopt(accepted, IPPROTO_TCP, TCP_CORK, &corked, &size));
    EXPECT_NE(0, corked);
}

TEST_F(ListeningSocket, PlainListenerGivesPlainSockets)
{
    // The counterpart: without the options the accepted socket has neither,
    // so the test above sees inheritance and not a default.
    Connect();
    long long sec = -1, usec = -1;
    ASSERT_TRUE(send_timeout(accepted, &sec, &usec));
    EXPECT_EQ(0, sec);
    EXPECT_EQ(0, usec);
    int corked = 1;
    socklen_t size = sizeof corked;
    ASSERT_EQ(0, getsockopt(accepted, IPPROTO_TCP, TCP_CORK, &corked, &size));
    EXPECT_EQ(0, corked);
}

TEST_F(ListeningSocket, CorkedRepliesArriveWholeWhenClosed)
{
    // Two small sends on a corked socket, then the close: the peer gets every
    // byte, in order, and then the end of the stream.
    int cork = 1;
    ASSERT_EQ(0, setsockopt(listener, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork));
    Connect();
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const char body[] = "hello";
    ASSERT_EQ(static_cast<ssize_t>(sizeof head - 1), send(accepted, head, sizeof head - 1, 0));
    ASSERT_EQ(static_cast<ssize_t>(sizeof body - 1), send(accepted, body, sizeof body - 1, 0));
    ASSERT_EQ(0, close(accepted));
    accepted = -1;

    timeval wait = {30, 0}; // bounded: a lost flush fails instead of hanging
    ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));
    std::string got;
    char piece[256];
    ssize_t n;
    while (got.size() < 4096 && (n = recv(client, piece, sizeof piece, 0)) > 0)
        got.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(0, n) << "the stream did not end with the close";
    EXPECT_EQ(std::string(head) + body, got);
}

} // namespace
