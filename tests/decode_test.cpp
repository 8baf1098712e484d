// The request line decoders: what they hand out, what they leave alone, and
// that head is byte for byte unchanged after every call.
#include "http_test_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A reference that no decoder would hand out: a changed field shows a write.
char marker_byte;
// The size is far beyond the 4096 bytes of a head and the address lies outside any record, so a
// real piece can match neither field.
const string_reference MARK = {&marker_byte, 0xDEADBEEFu};

// Both fields must still hold the marker: a decoder that sets only the pointer or only the size
// counts as having written.
bool is_mark(const string_reference& r) { return r.ref == MARK.ref && r.size == MARK.size; }

enum body_kind {
    BODY_APART,   // separate storage, as the loop keeps content past head
    BODY_IN_HEAD, // content that came with the head
    BODY_NONE,    // a request without content: body null, recv 0
};

// Six characters, which is what the Content-Length of the first POST case announces; sizeof counts
// the closing zero too, so users take one off.
const char BODY[] = "on=1&x"; // content kept apart from head

struct decode_case {
    const char* what;
    bool post;
    std::string head;
    // -1 goes with no usable request line and nothing written. For a GET, 0 hands out the whole
    // target, 1 a name after /cgi-bin/ and 2 a name with parameters. A POST gives 2 for any name
    // after /cgi-bin/ and 0, with nothing written, for other targets.
    int result;
    const char* fn; // expected text, or null: fn keeps the marker
    const char* pa; // expected text for a GET, or null: pa keeps the marker
    body_kind body; // for a POST of result 2, pa is the body whatever it is
    long used = -1; // -1: the length of head
};

// The records come from calloc, so they must go back through free; the default deleter would call
// delete on them.
struct record_free {
    void operator()(socket_data* d) const { free(d); }
};

// Checks that r lies inside the head text of d and holds text.
void expect_piece(const socket_data* d, size_t head_length, const string_reference& r,
                  const char* text, const char* name)
{
    SCOPED_TRACE(name);
    // A failed ASSERT leaves only this function, and the caller goes on with its own checks.
    // Stopping here also keeps the marker's huge size out of the pointer sums below.
    ASSERT_FALSE(is_mark(r)) << "not written";
    ASSERT_NE(nullptr, r.ref);
    EXPECT_GE(r.ref, d->head);
    EXPECT_LE(r.ref + r.size, d->head + head_length) << "reaches past the head text";
    // The two EXPECTs above report a bad range but do not stop, so the range is tested again
    // before the string is built; otherwise a wrong piece would make the test itself read outside
    // the head.
    if (r.ref >= d->head && r.ref + r.size <= d->head + head_length) {
        EXPECT_EQ(std::string(text), std::string(r.ref, r.size));
    }
}

// Runs one row through one decoder: builds a zeroed record, lays out head and body, keeps a copy,
// decodes, then compares the result, the untouched fields and the two references. An ASSERT that
// fails in here ends this row only, and the table loops go on to the next.
void run_case(const decode_case& c)
{
    SCOPED_TRACE(c.what);
    // The zeroes from calloc matter: they end the head text wherever the head is not full, and
    // they are the null body and zero recv that BODY_NONE relies on.
    std::unique_ptr<socket_data, record_free> d(
        static_cast<socket_data*>(calloc(1, sizeof(socket_data))));
    ASSERT_NE(nullptr, d);
    ASSERT_LE(c.head.size(), sizeof d->head);
    memcpy(d->head, c.head.data(), c.head.size());
    // A row may set used below the text that was copied. "GET /a HTTP/1.1" has 15 characters, so
    // the row with used 16 counts the CR in and leaves the LF outside, though both bytes are in
    // head.
    d->used = static_cast<uint32_t>(c.used < 0 ? static_cast<long>(c.head.size()) : c.used);

    // Without the closing zero the block holds just the 6 content bytes, so a decoder that looked
    // for a terminator would run off its end.
    std::vector<char> apart(BODY, BODY + sizeof BODY - 1); // exactly sized
    size_t blank = c.head.find("\r\n\r\n");
    switch (c.body) {
    case BODY_APART:
        d->body = apart.data();
        d->recv = d->size = static_cast<uint32_t>(apart.size());
        break;
    case BODY_IN_HEAD:
        ASSERT_NE(std::string::npos, blank);
        // The 4 steps over CR LF CR LF. In the GET row with "abcd" the blank line is found at 43,
        // the body starts at 47, and of 51 bytes 51 - 43 - 4 = 4 are content.
        d->body = d->head + blank + 4;
        d->recv = d->size = static_cast<uint32_t>(c.head.size() - blank - 4);
        break;
    case BODY_NONE:
        break;
    }

    // The copy takes in the head bytes themselves but only the pointer of the body, so the checks
    // below cover where the content lies, not its bytes.
    const socket_data before = *d;
    // Taken before decoding, so that a decoder which altered the record could not shift the bound
    // its own pieces are measured against.
    size_t head_length = qbweb_head_length(d.get());
    string_reference fn = MARK;
    string_reference pa = MARK;
    int result =
        c.post ? qbweb_decode_post(d.get(), &fn, &pa) : qbweb_decode_get(d.get(), &fn, &pa);

    EXPECT_EQ(c.result, result);
    // Compares the whole array, not just the text, so a stray byte written behind the text shows
    // as well.
    EXPECT_EQ(0, memcmp(before.head, d->head, sizeof d->head)) << "head changed";
    EXPECT_EQ(before.used, d->used);
    EXPECT_EQ(before.size, d->size);
    EXPECT_EQ(before.recv, d->recv);
    EXPECT_EQ(before.body, d->body);

    // An expected "" is not the same as null: the empty name must be written, as a piece of size 0
    // inside the head, while null demands the untouched marker.
    if (c.fn != nullptr)
        expect_piece(d.get(), head_length, fn, c.fn, "fn");
    else
        EXPECT_TRUE(is_mark(fn)) << "fn written";

    // Here the row's pa is ignored and the reference must equal the record's own body and recv.
    // With BODY_NONE that means null and 0, which expect_piece would reject, so the fields are
    // compared directly.
    if (c.post && c.result == QBWEB_DECODE_PARAMETERS) {
        EXPECT_EQ(d->body, pa.ref) << "pa is not the body";
        EXPECT_EQ(d->recv, pa.size);
    } else if (c.pa != nullptr) {
        expect_piece(d.get(), head_length, pa, c.pa, "pa");
        // expect_piece may have failed and returned, so null and the marker are ruled out before
        // the byte is read. In "GET /cgi-bin/f? HTTP/1.1" the "?" is at 14 and the empty pa points
        // at the space at 15.
        if (c.pa[0] == '\0' && pa.ref != nullptr && pa.ref != MARK.ref) {
            EXPECT_EQ(' ', *pa.ref) << "empty parameters lie on the space that ends the target";
        }
    } else {
        EXPECT_TRUE(is_mark(pa)) << "pa written";
    }
}

// Starts with the CR LF that closes the request line and finishes with the blank line, so a row
// that appends it has a complete head without content.
const std::string END = "\r\nHost: h\r\n\r\n"; // the rest of a head after the line

// The rows fix the target as running from the first non-space after the method to the last space
// before the first CR LF. That is why "/a b" keeps its space, a space after the version pulls
// "HTTP/1.1" into the target, and "GET /a" gives -1. /cgi-bin/ and then "?" count only within that
// target.
TEST(DecodeGet, RequestLineTable)
{
    const decode_case cases[] = {
        {"a file", false, "GET /index.html HTTP/1.1" + END, 0, "/index.html", nullptr, BODY_APART},
        {"several spaces after the method", false, "GET    /a HTTP/1.1" + END, 0, "/a", nullptr,
         BODY_APART},
        {"a query stays in the path", false, "GET /index.html?x=1 HTTP/1.1" + END, 0,
         "/index.html?x=1", nullptr, BODY_APART},
        {"escapes stay as written", false, "GET /a%20b+c HTTP/1.1" + END, 0, "/a%20b+c", nullptr,
         BODY_APART},
        {"cgi-bin inside a path", false, "GET /x/cgi-bin/f?a=1 HTTP/1.1" + END, 2, "f", "a=1",
         BODY_APART},
        {"empty parameters", false, "GET /cgi-bin/f? HTTP/1.1" + END, 2, "f", "", BODY_APART},
        {"empty name with parameters", false, "GET /cgi-bin/?x HTTP/1.1" + END, 2, "", "x",
         BODY_APART},
        {"empty name", false, "GET /cgi-bin/ HTTP/1.1" + END, 1, "", nullptr, BODY_APART},
        {"a function", false, "GET /cgi-bin/f HTTP/1.1" + END, 1, "f", nullptr, BODY_APART},
        {"the device function", false, "GET /cgi-bin/gpio0ctrl?on HTTP/1.1" + END, 2, "gpio0ctrl",
         "on", BODY_APART},
        {"a ? before cgi-bin splits nothing", false, "GET /a?b/cgi-bin/f HTTP/1.1" + END, 1, "f",
         nullptr, BODY_APART},
        {"only the first ? splits", false, "GET /cgi-bin/f?a?b HTTP/1.1" + END, 2, "f", "a?b",
         BODY_APART},
        {"the first cgi-bin counts", false, "GET /cgi-bin/a/cgi-bin/b?c HTTP/1.1" + END, 2,
         "a/cgi-bin/b", "c", BODY_APART},
        {"upper case is no cgi-bin", false, "GET /CGI-BIN/f HTTP/1.1" + END, 0, "/CGI-BIN/f",
         nullptr, BODY_APART},
        {"cgi-bin without its last slash", false, "GET /cgi-bin?x HTTP/1.1" + END, 0, "/cgi-bin?x",
         nullptr, BODY_APART},
        {"a space inside the target", false, "GET /a b HTTP/1.1" + END, 0, "/a b", nullptr,
         BODY_APART},
        {"a space inside the parameters", false, "GET /cgi-bin/f?a b HTTP/1.1" + END, 2, "f", "a b",
         BODY_APART},
        {"a space after the version", false, "GET /a HTTP/1.1 " + END, 0, "/a HTTP/1.1", nullptr,
         BODY_APART},
        {"cgi-bin only after the target", false, "GET /a /cgi-bin/x" + END, 0, "/a", nullptr,
         BODY_APART},
        {"? only after the target", false, "GET /cgi-bin/f HTTP/1.1?x" + END, 1, "f", nullptr,
         BODY_APART},
        {"a tab is no space", false, "GET \t/a HTTP/1.1" + END, 0, "\t/a", nullptr, BODY_APART},
        {"high-bit bytes", false, "GET /\xff\x80 HTTP/1.1" + END, 0, "/\xff\x80", nullptr,
         BODY_APART},
        {"a longer method", false, "GETX /a HTTP/1.1" + END, 0, "/a", nullptr, BODY_APART},
        {"a lone LF runs on to the next CR LF", false, "GET /a HTTP/1.1\nHost: h\r\n\r\n", 0,
         "/a HTTP/1.1\nHost:", nullptr, BODY_APART},
        {"a body is never the parameters", false,
         "GET /cgi-bin/f? HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 2, "f", "", BODY_IN_HEAD},
        {"no version", false, "GET /a" + END, -1, nullptr, nullptr, BODY_APART},
        {"only spaces", false, "GET      " + END, -1, nullptr, nullptr, BODY_APART},
        {"no target, only the version", false, "GET    HTTP/1.1" + END, -1, nullptr, nullptr,
         BODY_APART},
        {"nothing after the method", false, "GET\r\n\r\n", -1, nullptr, nullptr, BODY_APART},
        {"no CR LF", false, "GET /a HTTP/1.1", -1, nullptr, nullptr, BODY_NONE},
        {"a zero byte before the line end", false, std::string("GET /a HTTP/1.1\0", 16) + END, -1,
         nullptr, nullptr, BODY_APART},
        {"the CR LF lies past used", false, "GET /a HTTP/1.1" + END, -1, nullptr, nullptr,
         BODY_NONE, 16},
        {"shorter than the method and a space", false, "GET", -1, nullptr, nullptr, BODY_NONE},
    };
    for (const auto& c : cases)
        run_case(c);
}

// Unlike a GET, a "?" does not split the name here, as the parameters are the body: "/cgi-bin/f?x"
// gives "f?x". An empty name still gives 2.
TEST(DecodePost, RequestLineTable)
{
    const decode_case cases[] = {
        {"a function with a query", true, "POST /cgi-bin/f?x HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
         2, "f?x", nullptr, BODY_APART},
        {"the device function", true, "POST /cgi-bin/gpio0ctrl HTTP/1.1" + END, 2, "gpio0ctrl",
         nullptr, BODY_APART},
        {"content that came with the head", true,
         "POST /cgi-bin/f HTTP/1.1\r\nContent-Length: 3\r\n\r\noff", 2, "f", nullptr, BODY_IN_HEAD},
        {"no content", true, "POST /cgi-bin/f HTTP/1.1" + END, 2, "f", nullptr, BODY_NONE},
        {"empty name", true, "POST /cgi-bin/ HTTP/1.1" + END, 2, "", nullptr, BODY_APART},
        {"cgi-bin inside a path", true, "POST /x/cgi-bin/f HTTP/1.1" + END, 2, "f", nullptr,
         BODY_APART},
        {"a space inside the name", true, "POST /cgi-bin/f?a b HTTP/1.1" + END, 2, "f?a b", nullptr,
         BODY_APART},
        {"a longer method", true, "POSTX /cgi-bin/f HTTP/1.1" + END, 2, "f", nullptr, BODY_APART},
        {"no cgi-bin: nothing written", true, "POST /upload HTTP/1.1" + END, 0, nullptr, nullptr,
         BODY_APART},
        {"cgi-bin only after the target", true, "POST /a /cgi-bin/x" + END, 0, nullptr, nullptr,
         BODY_APART},
        {"no version", true, "POST /cgi-bin/f" + END, -1, nullptr, nullptr, BODY_APART},
        {"only spaces", true, "POST     " + END, -1, nullptr, nullptr, BODY_APART},
        {"no target, only the version", true, "POST  HTTP/1.1" + END, -1, nullptr, nullptr,
         BODY_APART},
        {"no CR LF", true, "POST /cgi-bin/f HTTP/1.1", -1, nullptr, nullptr, BODY_NONE},
    };
    for (const auto& c : cases)
        run_case(c);
}

// A full head has no zero of its own, and recv, which follows it, holds a
// CR LF: a line end found there would make a request line out of nothing.
TEST(Decode, FullHeadIsReadToItsLastByteOnly)
{
    struct {
        const char* what;
        bool post;
        std::string line_start;
        std::string tail; // the last bytes of the 4096
        int result;
        // What remains of the head after the text before the piece and the 11 characters of "
        // HTTP/1.1" with CR LF: 4096 - 4 - 11 = 4081 for the GET, whose target keeps its "/", and
        // 4096 - 14 - 11 = 4071 for the POST. It is not compared in the rows that give -1.
        size_t fn_size; // of the long target or name
    } const cases[] = {
        {"GET without a line end", false, "GET /", " HTTP/1.1", -1, 0},
        {"POST without a line end", true, "POST /cgi-bin/", " HTTP/1.1", -1, 0},
        {"GET whose line end is the last two bytes", false, "GET /", " HTTP/1.1\r\n", 0,
         QBWEB_HEAD_SIZE - 4 - 11},
        {"POST whose line end is the last two bytes", true, "POST /cgi-bin/", " HTTP/1.1\r\n", 2,
         QBWEB_HEAD_SIZE - 14 - 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string head = c.line_start;
        // Pads the middle so that the tail ends on the last byte of head; the first row gets 4096
        // - 5 - 9 = 4082 letters.
        head += std::string(QBWEB_HEAD_SIZE - head.size() - c.tail.size(), 'a');
        head += c.tail;
        std::unique_ptr<socket_data, record_free> d(
            static_cast<socket_data*>(calloc(1, sizeof(socket_data))));
        ASSERT_NE(nullptr, d);
        memcpy(d->head, head.data(), head.size());
        d->used = QBWEB_HEAD_SIZE;
        // The same bytes go into size, so the false line end does not hang on which of the two
        // fields lies right behind head.
        memcpy(&d->size, "\r\n\r\n", 4);
        memcpy(&d->recv, "\r\n\r\n", 4);
        string_reference fn = MARK;
        string_reference pa = MARK;
        int result =
            c.post ? qbweb_decode_post(d.get(), &fn, &pa) : qbweb_decode_get(d.get(), &fn, &pa);
        EXPECT_EQ(c.result, result);
        // The string is built by length because this head has no terminator, and EXPECT_TRUE keeps
        // a failure from printing two texts of 4096 characters.
        EXPECT_TRUE(head == std::string(d->head, sizeof d->head)) << "head changed";
        if (c.result >= 0) {
            EXPECT_EQ(c.fn_size, fn.size);
            // Checks where the piece starts: for the GET the offset is 4, plus 1 for the "/" that
            // line_start includes, which makes 5; for the POST it is 14, the length of "POST
            // /cgi-bin/".
            EXPECT_EQ(c.line_start.size(), static_cast<size_t>(fn.ref - d->head) +
                                               (c.post ? 0 : 1)); // a file keeps its "/"
        } else {
            EXPECT_TRUE(is_mark(fn));
            EXPECT_TRUE(is_mark(pa));
        }
    }
}

} // namespace
