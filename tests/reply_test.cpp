// Reply framing, status texts, the error page and whole sends, checked byte
// for byte on the client's end of a socket pair.
#include "http_test_support.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qbweb_test::RecordTest;

const char UNTOUCHED = static_cast<char>(0xAB);

// Splits a reply at its empty line; head keeps the empty line.
void reply_split(const std::string& reply, std::string* head, std::string* page)
{
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << "no empty line in the reply";
    *head = reply.substr(0, end + 4);
    *page = reply.substr(end + 4);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The formats below are handed on as variables on purpose: the formatter is
// compared with snprintf on the same ones, and given formats that the
// compiler's format check would refuse.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// qbweb_format and snprintf on the same format and arguments into buffers
// of size bytes: the same bytes, nothing written past size, and the length
// that was written.
template <typename... Args>
void expect_as_snprintf(size_t size, const char* format, Args... args)
{
    SCOPED_TRACE(format);
    SCOPED_TRACE(size);
    std::vector<char> ours(size + 8, UNTOUCHED);
    std::vector<char> theirs(size + 8, UNTOUCHED);
    size_t n = qbweb_format(ours.data(), size, format, args...);
    volatile size_t room = size; // unknown to the compiler, which would warn of cutting short
    int want = snprintf(theirs.data(), room, format, args...);
    ASSERT_GE(want, 0);
    EXPECT_EQ(std::string(theirs.begin(), theirs.end()), std::string(ours.begin(), ours.end()));
    EXPECT_EQ(static_cast<size_t>(want) < size ? static_cast<size_t>(want) : size - 1, n);
}

TEST(Format, AsSnprintfForItsThreeConversions)
{
    expect_as_snprintf(160, "%s gpio %u %s failed: %s", "open", 17u, "direction",
                       "No such file or directory");
    expect_as_snprintf(256, "can not %s, %d:%s.\n", "bind to address", 98, "Address in use");
    for (int d : {0, 7, -1, 2147483647, INT_MIN})
        expect_as_snprintf(32, "[%d]", d);
    for (unsigned int u : {0u, 999999u, 4294967295u})
        expect_as_snprintf(32, "[%u]", u);
    expect_as_snprintf(16, "%s%s|%s", "", "a", "");
    // cut short: in the text, in a piece, inside a number, with room for the zero only
    expect_as_snprintf(5, "abcdefgh%s", "x");
    expect_as_snprintf(6, "ab%scd", "XYZW");
    expect_as_snprintf(4, "%u", 123456u);
    expect_as_snprintf(5, "%d", INT_MIN);
    expect_as_snprintf(1, "%s and %d", "nothing", 1);
}

TEST(Format, OtherPercentSignsAreText)
{
    const char* format = "50%x %q %"; // not a literal: the compiler would refuse it
    char out[16];
    EXPECT_EQ(9u, qbweb_format(out, sizeof out, format));
    EXPECT_STREQ("50%x %q %", out);
}

#pragma GCC diagnostic pop

TEST(CodeMessage, TableTextsAndUnknown)
{
    struct {
        int code;
        const char* text;
    } const cases[] = {
        {200, "OK"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Access Denied"},
        {413, "Request too large"},
        {501, "Not Implemented"},
        {302, "Unknown"},
        {400, "Unknown"},
        {0, "Unknown"},
        {-404, "Unknown"},
        {INT_MIN, "Unknown"},
        {INT_MAX, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const char* text = qbweb_code_message(c.code);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text);
    }
}

TEST(ReplyHead, StatusLineAndServerLineZeroTerminated)
{
    struct {
        int code;
        const char* msg;
        const char* status_line;
    } const cases[] = {
        {200, "OK", "HTTP/1.1 200 OK\r\n"},
        {404, "Not Found", "HTTP/1.1 404 Not Found\r\n"},
        {413, "Request too large", "HTTP/1.1 413 Request too large\r\n"},
        {-7, "Unknown", "HTTP/1.1 -7 Unknown\r\n"},
        {INT_MIN, "Unknown", "HTTP/1.1 -2147483648 Unknown\r\n"},
        {200, "", "HTTP/1.1 200 \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line);
        char buf[256 + 8];
        memset(buf, UNTOUCHED, sizeof buf);
        std::string expected = std::string(c.status_line) + qbweb_test::SERVER_LINE;
        int n = qbweb_reply_head(buf, c.code, c.msg);
        EXPECT_EQ(static_cast<int>(strlen(c.status_line)) + 29, n);
        EXPECT_EQ(expected, std::string(buf, expected.size()));
        EXPECT_EQ('\0', buf[expected.size()]);
        EXPECT_EQ(UNTOUCHED, buf[expected.size() + 1]) << "wrote past the zero";
    }
    char buf[256];
    EXPECT_EQ(46, qbweb_reply_head(buf, 200, "OK")); // 17 + 29
    EXPECT_EQ(53, qbweb_reply_head(buf, 404, "Not Found"));
}

class ErrorPage : public RecordTest {};

// The 404 reply written out in full: a head of 76 characters in four lines,
// a page of 183.
TEST_F(ErrorPage, NotFoundWorkedExample)
{
    const std::string head = "HTTP/1.1 404 Not Found\r\n"
                             "Server: Quibel's Web Server\r\n"
                             "Content-Length: 183\r\n"
                             "\r\n";
    const std::string page =
        "<html><head><title>404 Not Found</title></head>"
        "<body style=\"font-family: Arial\"><h1 style=\"color:#0040F0\">404 Not Found</h1>"
        "<hr><p>Sorry, I have tried my best... :'(</p></body></html>";
    ASSERT_EQ(76u, head.size());
    ASSERT_EQ(183u, page.size());
    int result = 0;
    std::string reply = reply_of([&] { result = qbweb_error_page(d, 404); });
    EXPECT_EQ(head + page, reply);
    EXPECT_EQ(259, result);
}

TEST_F(ErrorPage, EveryCodeByteForByte)
{
    struct {
        int code;
        const char* text;
        size_t page_length; // 159 + 2 * (digits of the code + length of the text)
    } const cases[] = {
        {403, "Forbidden", 183},
        {404, "Not Found", 183},
        {405, "Access Denied", 191},
        {413, "Request too large", 199},
        {501, "Not Implemented", 195},
        {302, "Unknown", 179},
        {-1, "Unknown", 177},
        {0, "Unknown", 175},
        {INT_MAX, "Unknown", 193},
        {INT_MIN, "Unknown", 195}, // the longest page of a code outside the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        renew();
        const socket_data before = *d;
        int result = 0;
        std::string reply = reply_of([&] { result = qbweb_error_page(d, c.code); });
        EXPECT_EQ(qbweb_test::error_reply(c.code, c.text), reply);
        EXPECT_EQ(static_cast<int>(reply.size()), result);

        std::string head, page;
        reply_split(reply, &head, &page);
        EXPECT_EQ(c.page_length, page.size());
        const std::string length_line =
            "\r\nContent-Length: " + std::to_string(c.page_length) + "\r\n\r\n";
        ASSERT_GE(head.size(), length_line.size());
        EXPECT_EQ(length_line, head.substr(head.size() - length_line.size()));
        EXPECT_EQ(4u, count_of(head, "\r\n")) << "four lines, the empty one included";
        EXPECT_EQ(std::string::npos, head.find("Connection"));
        EXPECT_EQ(std::string::npos, page.find_first_of("\r\n")) << "the page has no line ends";
        EXPECT_EQ(2u, count_of(page, std::to_string(c.code) + " " + c.text));
        EXPECT_LE(head.size(), 84u);
        EXPECT_LE(page.size(), 199u);

        // The record is left as it was (sock was closed by the fixture after the call).
        EXPECT_EQ(0, memcmp(before.head, d->head, sizeof d->head));
        EXPECT_EQ(before.used, d->used);
        EXPECT_EQ(before.size, d->size);
        EXPECT_EQ(before.recv, d->recv);
        EXPECT_EQ(before.body, d->body);
    }
}

TEST_F(ErrorPage, PeerGoneBeforeGivesMinusOne)
{
    const int codes[] = {403, 404, 405, 413, 501, 302};
    for (int code : codes) {
        SCOPED_TRACE(code);
        renew();
        close_peer();
        EXPECT_EQ(-1, qbweb_error_page(d, code));
    }
}

// A send that makes no progress within the socket's send time-out fails the
// reply instead of blocking for ever.
TEST_F(ErrorPage, StalledPeerEndsTheReplyAtTheSendTimeOut)
{
    timeval stall = {0, 200 * 1000};
    ASSERT_EQ(0, setsockopt(d->sock, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall));
    qbweb_test::send_buffer_shrink(d->sock);
    std::string fill(1 << 20, 'f'); // more than the buffer holds: the peer never reads
    EXPECT_EQ(-1, qbweb_send(d->sock, fill.data(), fill.size()));
    EXPECT_EQ(-1, qbweb_error_page(d, 404));
}

class FramedReply : public RecordTest {};

TEST_F(FramedReply, EveryPartByteForByte)
{
    const std::string json = "{\"lines\":[]}";
    struct {
        const char* what;
        int code;
        qbweb_content_type type;
        const char* extra;
        std::string body;
        std::string head; // up to the length line
        std::string rest; // after the length line
    } const cases[] = {
        {"200 JSON", 200, QBWEB_TYPE_JSON, nullptr, json,
         "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Type: application/json\r\n",
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
        {"405 with Allow", 405, QBWEB_TYPE_JSON, "Allow: POST\r\n", "{}",
         "HTTP/1.1 405 Method Not Allowed\r\nServer: Quibel's Web Server\r\n"
         "Content-Type: application/json\r\n",
         "Cache-Control: no-store\r\nAllow: POST\r\nConnection: close\r\n\r\n"},
        {"text, empty extra", 500, QBWEB_TYPE_TEXT, "", "it broke",
         "HTTP/1.1 500 Internal Server Error\r\nServer: Quibel's Web Server\r\n"
         "Content-Type: text/plain\r\n",
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
        {"empty body", 409, QBWEB_TYPE_TEXT, nullptr, "",
         "HTTP/1.1 409 Conflict\r\nServer: Quibel's Web Server\r\nContent-Type: text/plain\r\n",
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
        {"a code outside the table", 299, QBWEB_TYPE_TEXT, nullptr, "x",
         "HTTP/1.1 299 Unknown\r\nServer: Quibel's Web Server\r\nContent-Type: text/plain\r\n",
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
        {"a zero byte in the body", 200, QBWEB_TYPE_TEXT, nullptr, std::string("a\0b", 3),
         "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Type: text/plain\r\n",
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
        {"the longest extra", INT_MIN, QBWEB_TYPE_JSON, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        std::string extra_text = c.extra != nullptr ? c.extra : "";
        std::string head = c.head;
        std::string rest = c.rest;
        if (head.empty()) { // INT_MIN and extra lines of QBWEB_REPLY_EXTRA_MAX characters
            extra_text = "X: " + std::string(QBWEB_REPLY_EXTRA_MAX - 5, 'x') + "\r\n";
            head = "HTTP/1.1 -2147483648 Unknown\r\nServer: Quibel's Web Server\r\n"
                   "Content-Type: application/json\r\n";
            rest = "Cache-Control: no-store\r\n" + extra_text + "Connection: close\r\n\r\n";
        }
        const char* extra = c.extra != nullptr || !extra_text.empty() ? extra_text.c_str() : nullptr;
        const socket_data before = *d;
        std::vector<char> body(c.body.begin(), c.body.end()); // exactly sized
        int result = 0;
        std::string reply = reply_of([&] {
            result = qbweb_reply(d, c.code, c.type, extra, body.data(), body.size());
        });
        std::string expected =
            head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n" + rest + c.body;
        EXPECT_EQ(expected, reply);
        EXPECT_EQ(static_cast<int>(expected.size()), result);
        EXPECT_EQ(0, memcmp(before.head, d->head, sizeof d->head));
    }
}

TEST_F(FramedReply, TooLongExtraOrAGonePeerSendsNothing)
{
    std::string extra = "X: " + std::string(QBWEB_REPLY_EXTRA_MAX - 4, 'x') + "\r\n"; // one too many
    int result = 0;
    std::string reply = reply_of([&] {
        result = qbweb_reply(d, 200, QBWEB_TYPE_TEXT, extra.c_str(), "x", 1);
    });
    EXPECT_EQ(-1, result);
    EXPECT_EQ("", reply);
    renew();
    close_peer();
    EXPECT_EQ(-1, qbweb_reply(d, 200, QBWEB_TYPE_JSON, nullptr, "{}", 2));
}

TEST(JsonString, EscapedAndCutToFit)
{
    struct {
        const char* what;
        std::string text;
        size_t size;
        std::string json;
    } cases[] = {
        {"empty is null", "", 16, "null"},
        {"plain", "led-red", 16, "\"led-red\""},
        {"a quote", "say \"hi\"", 32, "\"say \\\"hi\\\"\""},
        {"a backslash", "a\\b", 16, "\"a\\\\b\""},
        {"a newline", "a\nb", 16, "\"a\\u000ab\""},
        {"the first and last control bytes", "\x01\x1f", 32, "\"\\u0001\\u001f\""},
        {"high-bit bytes as they are", "l\xc3\xb6t", 16, "\"l\xc3\xb6t\""},
        {"DEL as it is", "\x7f", 16, "\"\x7f\""},
        // cut short at a whole character, the closing quote kept
        {"cut short", "abcdefghijklmnop", 12, "\"abcdefghi\""},
        {"two escapes just fit", "\x01\x02", 15, "\"\\u0001\\u0002\""},
        {"an escape never split", "\x01\x02", 14, "\"\\u0001\""},
        {"a quote never split", "ab\"", 6, "\"ab\""},
        {"room for nothing but the quotes", "abc", 3, "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> out(c.size + 8, '#'); // marker bytes beyond size
        size_t n = qbweb_json_string(out.data(), c.size, c.text.c_str());
        EXPECT_EQ(c.json, std::string(out.data(), n));
        EXPECT_EQ('\0', out[n]);
        EXPECT_LT(n, c.size);
        for (size_t i = c.size; i < out.size(); ++i)
            EXPECT_EQ('#', out[i]) << "written beyond size at " << i;
    }
}

// The error body around the one escaping: short texts whole, control bytes
// and quotes escaped, an empty text null, and the longest text with every
// character escaped still whole.
TEST_F(FramedReply, JsonErrorBodyEscapedAndWhole)
{
    const std::string worst(QBWEB_JSON_ERROR_TEXT_MAX - 1, '\x01');
    std::string worst_json;
    for (size_t i = 0; i < worst.size(); ++i)
        worst_json += "\\u0001";
    struct {
        const char* what;
        std::string text;
        std::string body;
    } const cases[] = {
        {"plain", "sign-in required", "{\"error\":\"sign-in required\"}"},
        {"a quote and a backslash", "gpio \"a\\b\" is held",
         "{\"error\":\"gpio \\\"a\\\\b\\\" is held\"}"},
        {"a kernel name's control byte", "held by x\ty",
         "{\"error\":\"held by x\\u0009y\"}"},
        {"empty", "", "{\"error\":null}"},
        {"the longest, every byte escaped", worst, "{\"error\":\"" + worst_json + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        int result = 0;
        std::string reply = reply_of(
            [&] { result = qbweb_json_error(d, 403, "Allow: POST\r\n", c.text.c_str()); });
        std::string head;
        std::string body;
        reply_split(reply, &head, &body);
        EXPECT_EQ(c.body, body);
        EXPECT_NE(std::string::npos, head.find("HTTP/1.1 403 Forbidden\r\n"));
        EXPECT_NE(std::string::npos, head.find("Content-Type: application/json\r\n"));
        EXPECT_NE(std::string::npos, head.find("\r\nAllow: POST\r\n"));
        EXPECT_NE(std::string::npos,
                  head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"));
        EXPECT_EQ(static_cast<int>(reply.size()), result);
    }
}

TEST(ReplyMessage, StandardPhrasesWhileTheErrorPagesKeepTheirs)
{
    EXPECT_STREQ("Method Not Allowed", qbweb_reply_message(405));
    EXPECT_STREQ("Access Denied", qbweb_code_message(405));
    EXPECT_STREQ("Bad Request", qbweb_reply_message(400));
    EXPECT_STREQ("Unknown", qbweb_code_message(400));
    EXPECT_STREQ("Unknown", qbweb_reply_message(302));
}

class WholeSend : public RecordTest {};

// Sends data on d->sock with send_call while the peer reads slowly and this
// thread is interrupted by signals; returns what the peer received.
qbweb_test::received send_interrupted(int sock, int peer, const std::function<void()>& send_call)
{
    qbweb_test::send_buffer_shrink(sock);
    qbweb_test::received r;
    int wait = qbweb_test::scaled_ms(30);
    std::thread reader(
        [&r, peer, wait] { r = qbweb_test::read_slowly(peer, size_t(64) << 20, wait); });
    {
        qbweb_test::signal_storm storm(pthread_self());
        send_call();
    }
    (void)shutdown(sock, SHUT_WR); // the end of the reply, as closing would be
    reader.join();
    return r;
}

// The conditions below (small buffer, slow reader, signals) really make a
// single send return early; otherwise the test would show nothing.
bool short_sends_happen(size_t length)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    std::string data(length, 'c');
    int early = 0;
    qbweb_test::received r = send_interrupted(sv[0], sv[1], [&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(sv[0], data.data() + off, data.size() - off, 0);
            if (n < 0 && errno != EINTR)
                break;
            if (n < 0 || static_cast<size_t>(n) < data.size() - off)
                ++early;
            if (n > 0)
                off += static_cast<size_t>(n);
        }
    });
    (void)close(sv[0]);
    (void)close(sv[1]);
    return early > 0 && r.bytes.size() == length;
}

TEST_F(WholeSend, ShortAndInterruptedSendsAreCompleted)
{
    const size_t length = (1u << 20) + 17;
    if (!short_sends_happen(length))
        GTEST_SKIP() << "no send returned early here; nothing to show";
    const std::string data = qbweb_test::pattern(length, 5);
    ssize_t result = 0;
    qbweb_test::received r = send_interrupted(
        d->sock, peer, [&] { result = qbweb_send(d->sock, data.data(), data.size()); });
    EXPECT_EQ(static_cast<ssize_t>(length), result);
    EXPECT_TRUE(r.ended);
    ASSERT_EQ(length, r.bytes.size());
    EXPECT_TRUE(data == r.bytes) << "the data arrived changed";
}

// The error page keeps its bytes when its sends are cut short: the buffer
// is full when it starts, so both pieces go out under interruptions.
TEST_F(WholeSend, ErrorPageIntactBehindAFullBuffer)
{
    const std::string fill = qbweb_test::pattern(256 << 10, 9);
    int result = 0;
    qbweb_test::received r = send_interrupted(d->sock, peer, [&] {
        ASSERT_EQ(static_cast<ssize_t>(fill.size()), qbweb_send(d->sock, fill.data(), fill.size()));
        result = qbweb_error_page(d, 413);
    });
    const std::string reply = qbweb_test::error_reply(413, "Request too large");
    EXPECT_EQ(static_cast<int>(reply.size()), result);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(fill + reply == r.bytes) << "received " << r.bytes.size() << " bytes";
}

TEST_F(WholeSend, EmptySendSendsNothing)
{
    EXPECT_EQ(0, qbweb_send(d->sock, "", 0));
    std::string reply = reply_of([] {});
    EXPECT_EQ("", reply);
}

} // namespace

// Every number of a reply head is written by string_write_decimal, file sizes
// beyond 32 bits included; the table crosses each 16- and 32-bit boundary of
// its long division and both ends of the range.
TEST(DecimalWrite, WritesEverySixtyFourBitValue)
{
    const int64_t values[] = {0,
                              9,
                              10,
                              -1,
                              65535,
                              65536,
                              655359,
                              4294967295,
                              4294967296,
                              42949672960,
                              1099511627776,
                              999999999999999999,
                              1000000000000000000,
                              INT64_MAX,
                              INT64_MIN,
                              INT64_MIN + 1};
    for (int64_t v : values) {
        char out[24] = {};
        size_t n = string_write_decimal(out, v);
        EXPECT_EQ(std::to_string(v), std::string(out, n));
    }
}
