// http_test_support.h - a fixture for the request and reply operations: a
// zeroed connection record whose sock is one end of a connected AF_UNIX
// socket pair, and a reader on the other end that collects the reply.
//
// Every wait is bounded (generous, and stretched by QBWEB_TIME_SCALE for an
// emulated build), and the reader keeps at most a fixed number of bytes, so
// a reply that never ends can not hang the suite.
#ifndef QBWEB_TESTS_HTTP_TEST_SUPPORT_H
#define QBWEB_TESTS_HTTP_TEST_SUPPORT_H

#include "http/http.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace qbweb_test {

// Milliseconds of a wait that takes s seconds on the host, stretched for an
// emulated build.
inline int scaled_ms(int s)
{
    const char* scale = getenv("QBWEB_TIME_SCALE");
    int factor = scale != nullptr ? atoi(scale) : 1;
    if (factor < 1)
        factor = 1;
    return s * 1000 * factor;
}

// The 29-character line that follows every status line.
constexpr char SERVER_LINE[] = "Server: Quibel's Web Server\r\n";

// The error reply for code with status text text, written out from the page
// template the server sends.
inline std::string error_reply(int code, const std::string& text)
{
    std::string c = std::to_string(code);
    std::string page = "<html><head><title>" + c + " " + text +
                       "</title></head><body style=\"font-family: Arial\">"
                       "<h1 style=\"color:#0040F0\">" +
                       c + " " + text +
                       "</h1><hr><p>Sorry, I have tried my best... :'(</p></body></html>";
    return "HTTP/1.1 " + c + " " + text + "\r\n" + SERVER_LINE +
           "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

// The error reply of one of the codes the server sends.
inline std::string error_reply(int code)
{
    switch (code) {
    case 403:
        return error_reply(code, "Forbidden");
    case 404:
        return error_reply(code, "Not Found");
    case 405:
        return error_reply(code, "Access Denied");
    case 413:
        return error_reply(code, "Request too large");
    case 501:
        return error_reply(code, "Not Implemented");
    default:
        return error_reply(code, "Unknown");
    }
}

// The head of a file reply announcing length bytes.
inline std::string file_head(unsigned long long length)
{
    return std::string("HTTP/1.1 200 OK\r\n") + SERVER_LINE +
           "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// A file reply carrying body.
inline std::string file_reply(const std::string& body) { return file_head(body.size()) + body; }

// n bytes of data that repeats with no short period, so a piece lost,
// doubled or sent out of order shows.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// What the reader collected from the peer end.
struct received {
    std::string bytes;
    bool ended = false;     // the server end was closed (EOF seen)
    bool timed_out = false; // a wait for data ended without any
};

// Reads fd in pieces of up to piece bytes, pausing pause_us after each,
// until EOF, a time-out of wait_ms without data, or cap bytes; then shuts fd
// down, so that a server still sending gets a failed send.
inline received read_pieces(int fd, size_t cap, int wait_ms, size_t piece, useconds_t pause_us)
{
    received r;
    std::vector<char> buf(piece);
    while (r.bytes.size() < cap) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            r.timed_out = true;
            break;
        }
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.ended = n == 0;
            break;
        }
        r.bytes.append(buf.data(), static_cast<size_t>(n));
        if (pause_us != 0)
            usleep(pause_us);
    }
    (void)shutdown(fd, SHUT_RDWR);
    return r;
}

// Reads fd as fast as it comes (see read_pieces).
inline received read_all(int fd, size_t cap, int wait_ms)
{
    return read_pieces(fd, cap, wait_ms, 16384, 0);
}

// Interrupts one thread with SIGUSR1 every few hundred microseconds while
// it lives; the handler is installed without SA_RESTART, so a blocking send
// in that thread returns early: with a short count once some bytes went,
// or with EINTR before any did.
struct signal_storm {
    explicit signal_storm(pthread_t target)
    {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
        pinger = std::thread([this, target] {
            while (!stop.load()) {
                pthread_kill(target, SIGUSR1);
                usleep(200);
            }
        });
    }
    ~signal_storm()
    {
        stop.store(true);
        pinger.join();
        sigaction(SIGUSR1, &old, nullptr);
    }
    signal_storm(const signal_storm&) = delete;
    signal_storm& operator=(const signal_storm&) = delete;

    std::atomic<bool> stop{false};
    struct sigaction old = {};
    std::thread pinger;
};

// Reads fd in small pieces with a pause after each, so that a writer keeps
// finding its buffer full (see read_pieces).
inline received read_slowly(int fd, size_t cap, int wait_ms)
{
    return read_pieces(fd, cap, wait_ms, 1000, 50);
}

// Makes the send buffer of sock small, so that a large send fills it often.
inline void send_buffer_shrink(int sock)
{
    int size = 4096; // the kernel doubles it and keeps a minimum of its own
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A fresh directory under the system's temporary directory that holds a
// document root "root" (and room beside it); removed with all it holds.
struct temp_tree {
    temp_tree()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qbweb-http-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            top = pattern;
            root = top + "/root";
            std::filesystem::create_directory(root);
        }
    }
    ~temp_tree()
    {
        std::error_code ignored;
        if (!top.empty())
            std::filesystem::remove_all(top, ignored);
    }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    // Writes content to the file at path (relative to top), making its folders.
    bool write(const std::string& path, const std::string& content) const
    {
        std::filesystem::path full = std::filesystem::path(top) / path;
        std::error_code e;
        std::filesystem::create_directories(full.parent_path(), e);
        std::ofstream out(full, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return static_cast<bool>(out.flush());
    }

    std::string top;  // empty when the directory could not be made
    std::string root; // top + "/root"
};

struct record_free {
    void operator()(socket_data* d) const { free(d); }
};
using record_ptr = std::unique_ptr<socket_data, record_free>;

// A zeroed record in its own heap block holding text in head; used is the
// text's length unless used is given.
inline record_ptr record_with(const std::string& text, long used = -1)
{
    record_ptr d(static_cast<socket_data*>(calloc(1, sizeof(socket_data))));
    if (d == nullptr || text.size() > sizeof d->head)
        return nullptr;
    memcpy(d->head, text.data(), text.size());
    d->used = static_cast<uint32_t>(used < 0 ? static_cast<long>(text.size()) : used);
    return d;
}

// A zeroed connection record whose sock is one end of a socket pair; peer
// is the client's end.
class RecordTest : public ::testing::Test {
  protected:
    static constexpr size_t READ_CAP = 8u << 20; // more than any reply here

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); // as the server does: a send to a gone peer fails
        // Exactly one record in its own heap block, as zeroed as the loop makes it.
        d = static_cast<socket_data*>(calloc(1, sizeof(socket_data)));
        ASSERT_NE(nullptr, d);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) << strerror(errno);
        d->sock = sv[0];
        peer = sv[1];
    }

    void TearDown() override
    {
        close_server_end();
        if (peer >= 0)
            (void)close(peer);
        free(d);
    }

    // A new zeroed record on a new socket pair, for the next row of a table.
    void renew()
    {
        TearDown();
        SetUp();
    }

    // Fills head with text (at most 4096 bytes), the rest zero; used is its length.
    void set_head(const std::string& text)
    {
        ASSERT_LE(text.size(), sizeof d->head);
        memset(d->head, 0, sizeof d->head);
        memcpy(d->head, text.data(), text.size());
        d->used = static_cast<uint32_t>(text.size());
    }

    // Sends the rest of a file body that the service left in flight, as
    // the connection loop does: whenever the socket has room, until the body
    // ends or no room comes for the stall time. Returns the bytes sent.
    int64_t body_drive()
    {
        int64_t sent = 0;
        while (socketdata_phase(d) == SOCKETDATA_SENDING) {
            pollfd p = {d->sock, POLLOUT, 0};
            int ready = poll(&p, 1, QBWEB_SEND_STALL_SECONDS * 1000);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                socketdata_sent(d); // no room for the stall time: given up
                break;
            }
            sent += qbweb_file_continue(d);
        }
        return sent;
    }

    void close_server_end()
    {
        if (d != nullptr)
            socketdata_sent(d); // a body still in flight: its file is closed too
        if (d != nullptr && d->sock >= 0) {
            (void)close(d->sock);
            d->sock = -1;
        }
    }

    void close_peer()
    {
        if (peer >= 0) {
            (void)close(peer);
            peer = -1;
        }
    }

    // Runs call with a reader on the peer end, then closes the server end
    // as the connection loop does, and returns everything the peer received.
    // A slow reader takes the reply in small pieces with pauses.
    received serve(const std::function<void()>& call, size_t cap = READ_CAP, bool slow = false)
    {
        received r;
        int fd = peer;
        int wait = scaled_ms(30);
        std::thread reader([&r, fd, cap, wait, slow] {
            r = slow ? read_slowly(fd, cap, wait) : read_all(fd, cap, wait);
        });
        call();
        close_server_end();
        reader.join();
        return r;
    }

    // The bytes that call sends, read until the server end is closed.
    std::string reply_of(const std::function<void()>& call)
    {
        received r = serve(call);
        EXPECT_TRUE(r.ended) << "the reply did not end with the connection";
        return r.bytes;
    }

    socket_data* d = nullptr;
    int peer = -1;
};

} // namespace qbweb_test

#endif // QBWEB_TESTS_HTTP_TEST_SUPPORT_H
