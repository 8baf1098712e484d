// The static file service over a socket pair, with a document root of its
// own: which targets are served, which are refused, and that what is
// served arrives whole and exactly as announced.
#include "http_test_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qbweb_test::error_reply;

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
using qbweb_test::file_head;
using qbweb_test::file_reply;

class FileService : public qbweb_test::RecordTest {
  protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        ASSERT_FALSE(tree.top.empty()) << "no temporary directory";
        saved = g_set;
        g_set.base = tree.root.c_str();
    }

    void TearDown() override
    {
        g_set = saved;
        RecordTest::TearDown();
    }

    // Serves target, given in an exactly sized heap block so that a read
    // past its end is caught; returns the service's result.
    int64_t serve_target(const std::string& target)
    {
        std::vector<char> copy(target.begin(), target.end());
        string_reference fn = {copy.data(), static_cast<unsigned int>(copy.size())};
        int64_t result = qbweb_default(d, &fn);
        return result < 0 ? result : result + body_drive();
    }

    // Serves target and returns what the client received, until the end.
    std::string reply_to(const std::string& target, int64_t* result, bool slow = false)
    {
        qbweb_test::received r = serve([&] { *result = serve_target(target); }, READ_CAP, slow);
        EXPECT_TRUE(r.ended) << "the reply did not end with the connection";
        return r.bytes;
    }

    std::string path_of(const std::string& relative) const { return tree.top + "/" + relative; }

    qbweb_test::temp_tree tree;
    setting saved = {};
};

// Makes the folders of the target beneath the root and a file at its end
// holding content, working from descriptors so that a whole name longer
// than the system allows can be made. The target has target_length
// characters, in parts of at most 200.
std::string deep_target(const std::string& root, size_t target_length, const std::string& content)
{
    std::string target;
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return "";
    char letter = 'a';
    while (target.size() < target_length) {
        size_t left = target_length - target.size() - 1; // after this part's "/"
        size_t part = left > 400 ? 200 : left;           // the last parts: one file
        if (left > 200 && left <= 400)
            part = left / 2;
        std::string name(part, letter++);
        if (letter > 'z')
            letter = 'a';
        target += "/" + name;
        if (target.size() == target_length) {
            int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            bool ok = fd >= 0 && write(fd, content.data(), content.size()) ==
                                     static_cast<ssize_t>(content.size());
            if (fd >= 0)
                (void)close(fd);
            (void)close(dir);
            return ok ? target : "";
        }
        if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
            (void)close(dir);
            return "";
        }
        int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        (void)close(dir);
        if (next < 0)
            return "";
        dir = next;
    }
    (void)close(dir);
    return "";
}

TEST_F(FileService, ServesAndRefusesTargets)
{
    const std::string index = "<p>index</p>\n";
    struct {
        const char* path;
        const char* content;
    } const files[] = {
        {"root/index.html", "<p>index</p>\n"},
        {"root/a%20b", "percent"},
        {"root/a b", "space"},
        {"root/index.html?x=1", "query"},
        {"root/docs/index.html", "docs index"},
        {"root/docs/x", "docs x"},
        {"root/a..b.html", "dots"},
        {"root/empty", ""},
        {"root_private/x", "beside the root"},
        {"rootindex.html", "beside the root too"},
        {"outside", "above the root"},
    };
    for (const auto& f : files)
        ASSERT_TRUE(tree.write(f.path, f.content)) << f.path;

    struct {
        const char* what;
        std::string target;
        int code;         // 200 for a file reply
        const char* body; // the file's content for 200
    } const cases[] = {
        {"the root names index.html", "/", 200, "<p>index</p>\n"},
        {"index.html by name", "/index.html", 200, "<p>index</p>\n"},
        {"a doubled slash", "//index.html", 200, "<p>index</p>\n"},
        {"a file in a folder", "/docs/x", 200, "docs x"},
        {"a query is part of the name", "/index.html?x=1", 200, "query"},
        {"a query that names no file", "/index.html?y=2", 404, nullptr},
        {"%20 is three characters", "/a%20b", 200, "percent"},
        {"a space stays a space", "/a b", 200, "space"},
        {"an empty file", "/empty", 200, ""},
        {"a missing file", "/nosuch", 404, nullptr},
        {"a folder with a slash", "/docs/", 404, nullptr},
        {"a folder", "/docs", 404, nullptr},
        {"the root folder itself", "//", 404, nullptr},
        {"a file taken as a folder", "/index.html/x", 404, nullptr},
        {"dots inside a name", "/a..b.html", 403, nullptr},
        {"dots climbing out", "/../outside", 403, nullptr},
        {"dots staying inside", "/docs/../index.html", 403, nullptr},
        {"dots at the end", "/docs/..", 403, nullptr},
        {"only dots", "..", 403, nullptr},
        {"no leading slash: beside the root", "_private/x", 403, nullptr},
        {"no leading slash: a sibling file", "index.html", 403, nullptr},
        {"an empty target", "", 403, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        int64_t result = -2;
        std::string reply = reply_to(c.target, &result);
        if (c.code == 200) {
            EXPECT_EQ(file_reply(c.body), reply);
            EXPECT_EQ(static_cast<int64_t>(strlen(c.body)), result);
        } else {
            EXPECT_EQ(error_reply(c.code), reply);
            EXPECT_EQ(static_cast<int64_t>(reply.size()), result);
        }
    }
}

// Refused targets are refused before anything is opened: the folders that
// their names would reach report no open while they are served, where an
// allowed target does.
TEST_F(FileService, RefusedTargetsOpenNothing)
{
    const char* files[] = {"root/index.html", "root/a..b.html", "root/docs/x",
                           "outside",         "root_private/x", "rootindex.html"};
    for (const char* f : files)
        ASSERT_TRUE(tree.write(f, "some content")) << f;
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << strerror(errno);
    const char* folders[] = {"", "root", "root/docs", "root_private"};
    for (const char* f : folders)
        ASSERT_GE(inotify_add_watch(watch, path_of(f).c_str(), IN_OPEN | IN_ACCESS), 0) << f;

    struct {
        const char* target;
        int code;
    } const cases[] = {
        {"/index.html", 200}, // the watch sees an open that happens
        {"/a..b.html", 403},          {"/../outside", 403},
        {"/docs/../index.html", 403}, {"/docs/../docs/x", 403},
        {"/../root_private/x", 403},  {"_private/x", 403},
        {"index.html", 403},          {"..", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        renew();
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        int64_t result = -2;
        std::string reply = reply_to(c.target, &result);
        EXPECT_EQ(c.code == 200 ? file_reply("some content") : error_reply(c.code), reply);
        ssize_t n = read(watch, events, sizeof events);
        if (c.code == 200)
            EXPECT_GT(n, 0) << "the watch saw no open of a served file";
        else
            EXPECT_LT(n, 0) << "a refused target was opened";
    }
    (void)close(watch);
}

// A request line whose target lacks the leading "/" is refused before the
// file system is asked, though root + target names a file.
TEST_F(FileService, TargetWithoutSlashIsRefusedThroughTheFilter)
{
    ASSERT_TRUE(tree.write("root_private/x", "beside the root"));
    ASSERT_TRUE(tree.write("rootindex.html", "beside the root too"));
    string_hash* funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
    ASSERT_NE(nullptr, funcs);
    const char* heads[] = {"GET _private/x HTTP/1.1\r\n\r\n", "GET index.html HTTP/1.1\r\n\r\n"};
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        renew();
        set_head(head);
        int result = -1;
        std::string reply = reply_of([&] { result = qbweb_filter(funcs, d); });
        EXPECT_EQ(0, result);
        EXPECT_EQ(error_reply(403), reply);
    }
    linear_hash_release(funcs);
}

// How the kernel answers sendfile in a case: the stand-in for sendfile that
// these tests link (tests/tools/sendfile_refuse.cpp) lets every call
// through, or refuses it from a point of the file on, as a kernel does
// that cannot sendfile from that file (EINVAL) or has no sendfile (ENOSYS).
struct sendfile_way {
    const char* what;
    const char* refuse; // EINVAL, ENOSYS, or null: sendfile works
    long long after;    // the bytes that go out by sendfile before the refusal
};

constexpr sendfile_way SENDFILE_WAYS[] = {
    {"by sendfile", nullptr, 0},
    {"sendfile refused with EINVAL", "EINVAL", 0},
    {"sendfile refused with ENOSYS", "ENOSYS", 0},
    {"sendfile refused after 64 KiB and 3 bytes", "EINVAL", (64 << 10) + 3},
};

// Steers the stand-in for the life of the object, and keeps its log of
// calls in log_path.
struct sendfile_steering {
    sendfile_steering(const sendfile_way& way, const std::string& log) : log_path(log)
    {
        (void)unlink(log_path.c_str());
        setenv("QBWEB_SENDFILE_LOG", log_path.c_str(), 1);
        if (way.refuse != nullptr) {
            setenv("QBWEB_SENDFILE_REFUSE", way.refuse, 1);
            setenv("QBWEB_SENDFILE_AFTER", std::to_string(way.after).c_str(), 1);
        }
    }
    ~sendfile_steering()
    {
        unsetenv("QBWEB_SENDFILE_REFUSE");
        unsetenv("QBWEB_SENDFILE_AFTER");
        unsetenv("QBWEB_SENDFILE_LOG");
    }
    sendfile_steering(const sendfile_steering&) = delete;
    sendfile_steering& operator=(const sendfile_steering&) = delete;

    // The calls logged: how many there were, how many moved bytes and how
    // many were refused.
    void count(int* calls, int* moved, int* refused) const
    {
        *calls = *moved = *refused = 0;
        std::ifstream in(log_path);
        long long position = 0, result = 0;
        size_t want = 0;
        std::string error;
        while (in >> position >> want >> result >> error) {
            ++*calls;
            *moved += result > 0;
            *refused += error == "EINVAL" || error == "ENOSYS";
        }
    }

    std::string log_path;
};

// Every size around a piece, and large, arrives byte for byte whichever
// way the kernel answers sendfile, also to a slow reader whose sends are
// cut short by signals; where sendfile was refused, the body was really
// finished by reading.
TEST_F(FileService, SizesAroundThePieceAndLarge)
{
    struct {
        const char* what;
        size_t size;
        bool slow; // a slow reader, and sends cut short by signals
    } const cases[] = {
        {"empty", 0, false},
        {"one byte", 1, false},
        {"one short of a piece", 4095, false},
        {"one short of a piece, interrupted", 4095, true},
        {"exactly one piece", 4096, false},
        {"one past a piece", 4097, false},
        {"two pieces", 8192, false},
        {"1 MiB and 17 bytes", (1u << 20) + 17, false},
        {"1 MiB and 17 bytes, sent in interrupted pieces", (1u << 20) + 17, true},
    };
    for (const auto& c : cases) {
        for (const sendfile_way& way : SENDFILE_WAYS) {
            SCOPED_TRACE(std::string(c.what) + ", " + way.what);
            renew();
            const std::string content = qbweb_test::pattern(c.size, static_cast<unsigned>(c.size));
            ASSERT_TRUE(tree.write("root/data", content));
            sendfile_steering steering(way, path_of("sendfile.log"));
            int64_t result = -2;
            std::string reply;
            if (c.slow) {
                qbweb_test::send_buffer_shrink(d->sock);
                qbweb_test::signal_storm storm(pthread_self());
                reply = reply_to("/data", &result, true);
            } else {
                reply = reply_to("/data", &result);
            }
            EXPECT_EQ(static_cast<int64_t>(c.size), result);
            ASSERT_EQ(file_reply(content).size(), reply.size());
            EXPECT_TRUE(file_reply(content) == reply) << "the file arrived changed";
            EXPECT_EQ(static_cast<int64_t>(c.size), qbweb_file_size(path_of("root/data").c_str()));
            int calls = 0, moved = 0, refused = 0;
            steering.count(&calls, &moved, &refused);
            if (c.size > QBWEB_PIECE_SIZE) {
                EXPECT_EQ(way.refuse != nullptr &&
                          way.after<static_cast<long long>(c.size), refused> 0)
                    << calls << " calls of sendfile";
                EXPECT_EQ(way.refuse == nullptr || way.after > 0, moved > 0);
                EXPECT_LE(refused, 1) << "sendfile was tried again after a refusal";
            }
        }
    }
}

// The body never goes past the announced length, also when the file has
// grown since it was measured, and ends short where the file has shrunk,
// whichever way sendfile answers; the result counts the body bytes sent.
TEST_F(FileService, BodyStopsAtTheAnnouncedLengthOrTheFileEnd)
{
    const std::string head = "HEAD\r\n\r\n";
    struct {
        const char* what;
        size_t file_size;
        int64_t announced;
    } const cases[] = {
        {"small file grown by one byte", 100, 99},
        {"small file grown past a piece", 5000, 4096},
        {"large file grown by one byte", (1u << 20) + 18, (1 << 20) + 17},
        {"large file grown to twice its length", 2u << 20, 1 << 20},
        {"small file shrunk by one byte", 99, 100},
        {"small file shrunk to nothing", 0, 4096},
        {"large file shrunk by one byte", (1u << 20) + 16, (1 << 20) + 17},
        {"large file shrunk below a piece", 3000, 1 << 20},
        {"nothing announced of a file", 5000, 0},
    };
    for (const auto& c : cases) {
        for (const sendfile_way& way : SENDFILE_WAYS) {
            SCOPED_TRACE(std::string(c.what) + ", " + way.what);
            renew();
            const std::string content = qbweb_test::pattern(c.file_size, 7);
            ASSERT_TRUE(tree.write("root/data", content));
            int fd = open(path_of("root/data").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            sendfile_steering steering(way, path_of("sendfile.log"));
            int64_t result = -2;
            qbweb_test::received r = serve([&] {
                result = qbweb_file_send(d, head.data(), head.size(), fd, c.announced);
                if (result >= 0)
                    result += body_drive();
            });
            const size_t body = std::min(c.file_size, static_cast<size_t>(c.announced));
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(static_cast<int64_t>(body), result);
            ASSERT_EQ(head.size() + body, r.bytes.size());
            EXPECT_TRUE(head + content.substr(0, body) == r.bytes) << "the body arrived changed";
        }
    }
}

// A reader that stops in the middle of a large body does not hold the
// service: whichever way the body goes out, the service returns as soon as
// the socket is full, with the rest of the body in flight in the record
// (its file open, the bytes left counted), and the bytes the reader did
// take are the file's first bytes. The socket has the server's send
// time-out, which a blocking send would wait for.
TEST_F(FileService, ReaderThatStopsLeavesTheBodyInFlight)
{
    const int stall_ms = QBWEB_SEND_STALL_SECONDS * 1000;
    const size_t taken = 256u << 10; // read before the reader stops
    const std::string content = qbweb_test::pattern(16u << 20, 5);
    ASSERT_TRUE(tree.write("root/big", content));
    const sendfile_way ways[] = {SENDFILE_WAYS[0], SENDFILE_WAYS[1]};
    for (const sendfile_way& way : ways) {
        SCOPED_TRACE(way.what);
        renew();
        timeval stall = {stall_ms / 1000, 0};
        ASSERT_EQ(0, setsockopt(d->sock, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall));
        int fd = open(path_of("root/big").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        sendfile_steering steering(way, path_of("sendfile.log"));

        std::string got;
        int peer_fd = peer;
        int wait_ms = qbweb_test::scaled_ms(30);
        std::chrono::steady_clock::time_point stopped;
        std::thread reader([&] {
            char piece[16384];
            while (got.size() < taken) {
                pollfd p = {peer_fd, POLLIN, 0};
                if (poll(&p, 1, wait_ms) <= 0)
                    break;
                ssize_t n = read(peer_fd, piece, std::min(sizeof piece, taken - got.size()));
                if (n <= 0)
                    break;
                got.append(piece, static_cast<size_t>(n));
            }
            stopped = std::chrono::steady_clock::now();
        });
        const std::string head = "HEAD\r\n\r\n";
        int64_t result = qbweb_file_send(d, head.data(), head.size(), fd,
                                         static_cast<int64_t>(content.size()));
        // The rest goes on, as the loop sends it, while the socket takes
        // more: until half a second passes without room.
        while (socketdata_phase(d) == SOCKETDATA_SENDING) {
            pollfd p = {d->sock, POLLOUT, 0};
            if (poll(&p, 1, 500) == 0)
                break;
            int64_t more = qbweb_file_continue(d);
            ASSERT_GE(more, 0);
            result += more;
        }
        auto returned = std::chrono::steady_clock::now();
        reader.join();
        auto held = std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped);
        EXPECT_LT(held.count(), stall_ms / 2) << "the service waited for the stopped reader";
        ASSERT_EQ(SOCKETDATA_SENDING, socketdata_phase(d)) << "the body ended before its end";
        EXPECT_EQ(content.size() - static_cast<size_t>(result), d->left);
        EXPECT_TRUE(descriptor_open(d->file)) << "the body's file is not kept open";
        int file = d->file;
        socketdata_sent(d);
        EXPECT_FALSE(descriptor_open(file)) << "the body's file is left open";
        EXPECT_EQ(0u, d->left);
        // What the stopped reader left in the socket is the rest of what was sent.
        qbweb_test::received rest = qbweb_test::read_all(peer, READ_CAP, 100);
        got += rest.bytes;
        EXPECT_GE(result, static_cast<int64_t>(taken) - static_cast<int64_t>(head.size()));
        EXPECT_LT(result, static_cast<int64_t>(content.size()));
        EXPECT_EQ(head.size() + static_cast<size_t>(result), got.size());
        EXPECT_TRUE(head + content.substr(0, got.size() - head.size()) == got)
            << "the bytes taken are not the file's";
    }
}

// Things that open but are no regular file: a FIFO would block the opener
// until a writer comes, a device would be read for ever or not at all.
TEST_F(FileService, NoRegularFileIsAnsweredWith404WithoutBlocking)
{
    ASSERT_EQ(0, mkfifo(path_of("root/fifo").c_str(), 0644)) << strerror(errno);
    ASSERT_EQ(0, symlink("/dev/null", path_of("root/null").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", path_of("root/zero").c_str()));
    ASSERT_TRUE(tree.write("root/real", "a regular file"));
    ASSERT_EQ(0, symlink("real", path_of("root/link").c_str()));
    ASSERT_EQ(0, mkdir(path_of("root/dir").c_str(), 0755));

    struct {
        const char* what;
        const char* target;
        const char* body; // null: 404
    } const cases[] = {
        {"a FIFO", "/fifo", nullptr},
        {"a character device", "/null", nullptr},
        {"an endless device", "/zero", nullptr},
        {"a folder", "/dir", nullptr},
        {"a link to a regular file is served", "/link", "a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        std::atomic<bool> done{false};
        int64_t result = -2;
        int64_t size = -2;
        qbweb_test::received r;
        std::thread worker([&] {
            r = serve([&] { result = serve_target(c.target); }, 1u << 20);
            size = qbweb_file_size((tree.root + c.target).c_str());
            done.store(true);
        });
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(qbweb_test::scaled_ms(10));
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done.load())
            ADD_FAILURE() << "the service blocked";
        // A writer that comes and goes lets a FIFO's opener go on with an
        // empty file, so the worker can end.
        for (int i = 0; i < 1000 && !done.load(); ++i) {
            int w = open(path_of("root/fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                (void)close(w);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        worker.join();
        std::string expected = c.body != nullptr ? file_reply(c.body) : error_reply(404);
        EXPECT_EQ(expected, r.bytes.substr(0, 4096));
        EXPECT_EQ(static_cast<int64_t>(c.body != nullptr ? strlen(c.body) : expected.size()),
                  result);
        EXPECT_EQ(c.body != nullptr ? static_cast<int64_t>(strlen(c.body)) : -1, size);
    }
}

// Targets and whole names longer than 255 characters are served; a whole
// name the system can not open (PATH_MAX with its zero) gets 404.
TEST_F(FileService, LongTargetsAndNames)
{
    const size_t base = tree.root.size();
    ASSERT_LT(base + 300, static_cast<size_t>(PATH_MAX));
    struct {
        const char* what;
        size_t target_length;
        bool served;
    } const cases[] = {
        {"a target of 300", 300, true},
        {"a name of 256", 256 - base, true},
        {"a target of 1000", 1000, true},
        {"the longest name the system opens", PATH_MAX - 1 - base, true},
        {"a name of PATH_MAX", PATH_MAX - base, false},
        {"a name of PATH_MAX and one", PATH_MAX + 1 - base, false},
        {"a target of 5000", 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        const std::string content = "deep " + std::to_string(c.target_length);
        std::string target = deep_target(tree.root, c.target_length, content);
        ASSERT_EQ(c.target_length, target.size()) << "could not make the file";
        int64_t result = -2;
        std::string reply = reply_to(target, &result);
        if (c.served) {
            EXPECT_EQ(file_reply(content), reply);
            EXPECT_EQ(static_cast<int64_t>(content.size()), result);
        } else {
            EXPECT_EQ(error_reply(404), reply);
        }
    }
    // A target of one part longer than a file name may be.
    renew();
    int64_t result = -2;
    EXPECT_EQ(error_reply(404), reply_to("/" + std::string(300, 'q'), &result));
}

// Sizes beyond 31 and 32 bits are announced as they are. The reader takes
// the head and goes: the service must end with a failed send, not run on.
TEST_F(FileService, FilesOf2GiBAndMoreAnnounceTheirTrueLength)
{
    struct {
        const char* what;
        off_t size;
        const char* length_text;
    } const cases[] = {
        {"2 GiB and one byte", (off_t(1) << 31) + 1, "2147483649"},
        {"4 GiB and one byte", (off_t(1) << 32) + 1, "4294967297"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        const std::string path = path_of("root/sparse");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        int made = ftruncate(fd, c.size);
        int error = errno;
        (void)close(fd);
        ASSERT_EQ(0, made) << "no sparse file here: " << strerror(error);
        EXPECT_EQ(static_cast<int64_t>(c.size), qbweb_file_size(path.c_str()));

        int64_t result = -2;
        // The first read holds the head, sent as one piece; then the reader shuts down.
        qbweb_test::received r = serve([&] { result = serve_target("/sparse"); }, 1);
        const std::string head = file_head(static_cast<unsigned long long>(c.size));
        ASSERT_GE(r.bytes.size(), head.size());
        EXPECT_EQ(head, r.bytes.substr(0, head.size()));
        EXPECT_NE(std::string::npos, head.find(std::string("Content-Length: ") + c.length_text));
        EXPECT_GE(result, 0);
        EXPECT_LT(result, static_cast<int64_t>(c.size)) << "sent on to a reader that was gone";
        ASSERT_EQ(0, unlink(path.c_str()));
    }
}

// True when one of this process's descriptors is open on path.
bool descriptor_open_on(const std::string& path)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(fds)) {
        char link[PATH_MAX + 1];
        std::string entry = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
        if (n > 0 && path == std::string(link, static_cast<size_t>(n)))
            found = true;
    }
    (void)closedir(fds);
    return found;
}

// The file is measured and sent through one open: removed or replaced while
// its head waits to go out, the client still gets the file that was
// measured, never a 200 head followed by an error page.
TEST_F(FileService, FileRemovedAfterMeasuringIsStillSentWhole)
{
    const std::string original = qbweb_test::pattern(64 << 10, 3);
    ASSERT_TRUE(tree.write("root/held", original));
    const std::string path = std::filesystem::canonical(path_of("root/held")).string();

    // Fill the send buffer, so that the head's send waits for the reader.
    std::string junk;
    ASSERT_EQ(0, fcntl(d->sock, F_SETFL, O_NONBLOCK));
    char chunk[4096];
    memset(chunk, 'j', sizeof chunk);
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = send(d->sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        junk.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_EQ(0, fcntl(d->sock, F_SETFL, 0));
    ASSERT_FALSE(junk.empty());

    int64_t result = -2;
    std::thread service([&] { result = serve_target("/held"); });
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qbweb_test::scaled_ms(10));
    bool held = false;
    while (!(held = descriptor_open_on(path)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held) << "the file is not held open while its head waits";
    EXPECT_EQ(0, unlink(path.c_str())); // no ASSERT while the service thread runs
    EXPECT_TRUE(tree.write("root/held", "a different file"));

    qbweb_test::received r;
    int fd = peer;
    std::thread reader([&] { r = qbweb_test::read_all(fd, READ_CAP, qbweb_test::scaled_ms(30)); });
    service.join();
    close_server_end();
    reader.join();
    EXPECT_EQ(static_cast<int64_t>(original.size()), result);
    EXPECT_TRUE(junk + file_reply(original) == r.bytes)
        << "received " << r.bytes.size() << " bytes; 405 at "
        << static_cast<long>(r.bytes.find("405 Access Denied"));
}

} // namespace
