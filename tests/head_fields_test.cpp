// The readers of the request head: the announced content length, the
// keep-alive request and a field by its name. All read the head text only,
// and leave head as it was.
#include "http_test_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using qbweb_test::record_ptr;
using qbweb_test::record_with;

// The four bytes of text as the value of a 32-bit field, so that a reader
// straying past head finds them.
uint32_t word_of(const char (&text)[5])
{
    // A uint32_t filled by memcpy rather than a cast pointer, because a char array need not be
    // aligned for a 32-bit read.
    uint32_t w;
    // Copies four of the five array bytes and so leaves out the terminator. The bytes keep their
    // order in memory, so storing the result in a record field lays the text down as written,
    // whatever the byte order of the host.
    memcpy(&w, text, sizeof w);
    return w;
}

// A complete request line of 25 bytes, its line end included, so a field appended to it starts on
// a line of its own. Being a std::string, it lets + join literals to it, and its size serves to
// work out used in some rows.
const std::string LINE = "GET /cgi-bin/f HTTP/1.1\r\n";

// The rows pin down a plain text search: the exact-case name counts wherever it stands in the head
// text, one character after it is skipped, and the number is looked for from there, past a line
// end if need be. So "Content-Length12" gives 2, since the 1 is the skipped character. The search
// stops at used or at a zero byte, and finding no digits gives 0.
TEST(ContentSize, AnnouncedLengths)
{
    struct {
        const char* what;
        std::string head;
        // Unsigned, so a negative number appears as its 32-bit wrap: -7 is 4294967296 - 7 =
        // 4294967289, and the lowest int32 is 2147483648.
        unsigned int expected;
        long used; // -1: the whole text
    } const cases[] = {
        {"no field", LINE + "Host: h\r\n\r\n", 0, -1},
        {"zero", LINE + "Content-Length: 0\r\n\r\n", 0, -1},
        {"plain", LINE + "Content-Length: 42\r\n\r\n", 42, -1},
        {"no space", LINE + "Content-Length:42\r\n\r\n", 42, -1},
        {"space before colon", LINE + "Content-Length :42\r\n\r\n", 42, -1},
        {"lower case", LINE + "content-length: 42\r\n\r\n", 42, -1},
        {"inside a longer name", LINE + "X-Content-Length: 7\r\n\r\n", 7, -1},
        {"minus sign passed over", LINE + "Content-Length: -5\r\n\r\n", 5, -1},
        {"digits up to the first other", LINE + "Content-Length: 1e3\r\n\r\n", 1, -1},
        {"tab before the digits", LINE + "Content-Length:\t12\r\n\r\n", 12, -1},
        {"high-bit bytes passed over", LINE + "Content-Length: \xff\x80 12\r\n\r\n", 12, -1},
        {"one character after the name is skipped", LINE + "Content-Length12\r\n\r\n", 2, -1},
        {"the first occurrence counts", LINE + "Content-Length: 3\r\nContent-Length: 9\r\n\r\n", 3,
         -1},
        {"the name inside a value", LINE + "X-Note: Content-Length: 5\r\nContent-Length: 9\r\n\r\n",
         5, -1},
        {"the name only in body bytes", LINE + "\r\nContent-Length: 8", 8, -1},
        {"no digit on the line: digits after its line end", LINE + "Content-Length: x\r\n\r\n12",
         12, -1},
        {"no digit anywhere after it", LINE + "Content-Length: x\r\n\r\n", 0, -1},
        {"a sign after the line end is read as a sign", LINE + "Content-Length:\r\n -7\r\n\r\n",
         4294967289u, -1},
        {"the name is the last text", LINE + "Content-Length", 0, -1},
        {"the colon is the last text", LINE + "Content-Length:", 0, -1},
        {"spaces are the last text", LINE + "Content-Length:   ", 0, -1},
        {"a zero byte ends the head text",
         LINE + std::string("\r\n\0Content-Length: 5\r\n\r\n", 24), 0, -1},
        {"bytes past used are not read", LINE + "\r\nContent-Length: 5", 0,
         static_cast<long>(LINE.size() + 2)},
        {"digits past used are not read", LINE + "Content-Length: 12345", 12,
         static_cast<long>(LINE.size() + 18)},
        // Numbers beyond the int32 range clamp to its nearest end.
        {"int32 max", LINE + "Content-Length: 2147483647\r\n\r\n", 2147483647u, -1},
        {"one past int32 max", LINE + "Content-Length: 2147483648\r\n\r\n", 2147483647u, -1},
        {"2 to the 32", LINE + "Content-Length: 4294967296\r\n\r\n", 2147483647u, -1},
        {"2 to the 32 plus 5", LINE + "Content-Length: 4294967301\r\n\r\n", 2147483647u, -1},
        {"twenty-five digits", LINE + "Content-Length: 9999999999999999999999999\r\n\r\n",
         2147483647u, -1},
        {"leading zeros", LINE + "Content-Length: 0000000000000000000042\r\n\r\n", 42, -1},
        {"below int32 min after a line end", LINE + "Content-Length:\r\n -99999999999\r\n\r\n",
         2147483648u, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With -1 used becomes the length of the text. A smaller used leaves the rest of the text
        // in head but outside the counted part: LINE.size() + 18 covers "Content-Length: 12", so
        // the 345 behind it is present in memory and must not be read.
        record_ptr d = record_with(c.head, c.used);
        // Null when the allocation fails or the text is longer than head. ASSERT leaves the whole
        // test here, so the calls below never get a null record.
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.expected, qbweb_content_size(d.get()));
    }
}

// Where "Content-Length" is written so nowhere, a field line of that name
// in another case counts: its value, read by string_to_int. The name is not
// searched for anywhere else then.
TEST(ContentSize, NameInAnotherCaseOnAFieldLine)
{
    struct {
        const char* what;
        std::string head;
        // The sign matters here, unlike in the exact-case table: "content-length: -5" gives
        // 4294967296 - 5 = 4294967291, while "Content-Length: -5" gives 5 there. A number past
        // int32 clamps in both.
        unsigned int expected;
    } const cases[] = {
        {"lower case", LINE + "Host: h\r\ncontent-length: 14\r\n\r\nline=0&value=1", 14},
        {"mixed case", LINE + "CONTENT-length:3\r\n\r\n", 3},
        {"blanks around the value", LINE + "content-length: \t 7 \t\r\n\r\n", 7},
        {"the first of two lines", LINE + "content-length: 3\r\ncontent-length: 9\r\n\r\n", 3},
        {"exact case elsewhere wins over a field line",
         LINE + "content-length: 9\r\nX-Content-Length: 5\r\n\r\n", 5},
        {"exact case on a later line wins", LINE + "content-length: 9\r\nContent-Length: 4\r\n\r\n",
         4},
        {"exact case with no digits still wins",
         LINE + "content-length: 9\r\nContent-Length\r\n\r\n", 0},
        {"in the request target", "POST /content-length:5 HTTP/1.1\r\n\r\n", 0},
        {"inside a value", LINE + "X: content-length: 5\r\n\r\n", 0},
        {"inside a longer name", LINE + "x-content-length: 5\r\n\r\n", 0},
        {"a blank before the colon", LINE + "content-length : 5\r\n\r\n", 0},
        {"in the content", LINE + "\r\ncontent-length: 5\r\n", 0},
        {"a line without its end", LINE + "content-length: 5", 0},
        {"no digits", LINE + "content-length: x5\r\n\r\n", 0},
        {"digits up to the first other", LINE + "content-length: 12x3\r\n\r\n", 12},
        {"a minus sign is a sign", LINE + "content-length: -5\r\n\r\n", 4294967291u},
        {"beyond int32 clamps", LINE + "content-length: 4294967301\r\n\r\n", 2147483647u},
        {"after a zero byte", LINE + std::string("X: \0\r\ncontent-length: 5\r\n\r\n", 28), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(c.head);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.expected, qbweb_content_size(d.get()));
        // The length is passed explicitly because head need not hold a terminator and one row has
        // a zero byte inside its text. Comparing within EXPECT_TRUE keeps a failure message short
        // instead of printing both heads.
        EXPECT_TRUE(c.head == std::string(d->head, c.head.size())) << "head changed";
    }
}

// The first "Connection" in the head text decides, even inside a longer name, and "keep-alive"
// must follow in lower case before the next CR LF. One character after the name is skipped, so
// "Connectionkeep-alive" leaves "eep-alive" and gives 0. Without a CR LF after it the line does
// not count, and a lone LF does not end it.
TEST(Connection, KeepAliveOnItsOwnLine)
{
    struct {
        const char* what;
        std::string head;
        unsigned int expected;
    } const cases[] = {
        {"keep-alive", LINE + "Connection: keep-alive\r\n\r\n", 1},
        {"close", LINE + "Connection: close\r\n\r\n", 0},
        {"capitals", LINE + "Connection: Keep-Alive\r\n\r\n", 0},
        {"no field", LINE + "Host: h\r\n\r\n", 0},
        {"inside a longer name", LINE + "Proxy-Connection: keep-alive\r\n\r\n", 1},
        {"in a list", LINE + "Connection: Upgrade, keep-alive\r\n\r\n", 1},
        {"no space", LINE + "Connection:keep-alive\r\n\r\n", 1},
        {"one character after the name is skipped", LINE + "Connectionkeep-alive\r\n\r\n", 0},
        {"only a later line holds it", LINE + "Connection: close\r\nX: keep-alive\r\n\r\n", 0},
        {"the first occurrence counts",
         LINE + "Connection: close\r\nConnection: keep-alive\r\n\r\n", 0},
        {"a lone LF does not end the line", LINE + "Connection: close\nX: keep-alive\r\n\r\n", 1},
        {"no line end after it", LINE + "\r\nConnection: keep-alive", 0},
        {"the name is the last text", LINE + "\r\nConnection", 0},
        {"a zero byte ends the head text",
         LINE + std::string("\r\n\0Connection: keep-alive\r\n\r\n", 29), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(c.head);
        ASSERT_NE(nullptr, d);
        // Taken before the call, and over the whole of head rather than the text alone, so a byte
        // changed in the zeroed part behind the text shows too.
        std::string before(d->head, sizeof d->head);
        EXPECT_EQ(c.expected, qbweb_connection(d.get()));
        EXPECT_TRUE(before == std::string(d->head, sizeof d->head)) << "head changed";
    }
}

// A full head has no zero of its own; the record's size and recv follow it
// directly. They hold bytes that would change the result if a reader looked
// past the head's last byte.
TEST(HeadFields, FullHeadIsReadToItsLastByteOnly)
{
    struct {
        const char* what;
        // These bytes end exactly at the end of head, so what the reader would need next lies in
        // size_bytes and then recv_bytes. With "Content-Length: 12" followed by "3456", a reader
        // going too far would get 123456 instead of 12.
        const char* tail; // the last bytes of the 4096
        // Four characters and the terminator, as word_of takes them.
        char size_bytes[5];
        char recv_bytes[5];
        unsigned int content_size;
        unsigned int connection;
    } const cases[] = {
        {"length name last", "\r\nContent-Length", ": 99", "99\r\n", 0, 0},
        {"colon last", "\r\nContent-Length:", " 123", "4\r\n\r", 0, 0},
        {"space last", "\r\nContent-Length: ", "1234", "\r\n\r\n", 0, 0},
        {"digits last", "\r\nContent-Length: 12", "3456", "\r\n\r\n", 12, 0},
        {"lower-case digits last", "\r\ncontent-length: 12", "3456", "\r\n\r\n", 0, 0},
        {"lower-case line last", "\r\ncontent-length: 12\r\n", "3456", "\r\n\r\n", 12, 0},
        {"connection name last", "\r\nConnection", ": ke", "ep-a", 0, 0},
        {"keep-alive without its line end", "\r\nConnection: keep-alive", "\r\n\r\n", "\r\n\r\n", 0,
         0},
        {"keep-alive cut short", "\r\nConnection: keep-al", "ive\r", "\n\r\n\r", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string head = LINE;
        std::string tail = c.tail;
        // Fills the middle so that head comes out exactly full: for the tail "\r\nContent-Length:
        // 12" that is 4096 - 25 - 20 = 4051 letters. The run of one letter holds no field name,
        // digit or line end that could affect a result.
        head += std::string(QBWEB_HEAD_SIZE - head.size() - tail.size(), 'a');
        head += tail;
        // A shorter head would be followed by zeros from the zeroed record, which end the text by
        // themselves, and the row would prove nothing.
        ASSERT_EQ(QBWEB_HEAD_SIZE, head.size());
        record_ptr d = record_with(head);
        ASSERT_NE(nullptr, d);
        // Set only after record_with, which hands out a zeroed record. The field used is left
        // alone and equals the full head size.
        d->size = word_of(c.size_bytes);
        d->recv = word_of(c.recv_bytes);
        EXPECT_EQ(c.content_size, qbweb_content_size(d.get()));
        EXPECT_EQ(c.connection, qbweb_connection(d.get()));
        EXPECT_TRUE(head == std::string(d->head, sizeof d->head)) << "head changed";
        // size lies directly behind head, so a terminator written one byte too far would change
        // it.
        EXPECT_EQ(word_of(c.size_bytes), d->size);
    }
}

// The name must fill a line from its start to the colon, compared without regard to case, and the
// line must end in CR LF before the empty line that closes the head. The return value counts the
// matching lines, while value describes the first of them, with the blanks around it removed.
TEST(HeadField, FoundByNameIgnoringCaseAmongTheFieldLines)
{
    struct {
        const char* what;
        std::string head;
        const char* name;
        unsigned int count;
        // Null stands for a field that is not found, while "" is a field that is present with an
        // empty value and still counts as 1.
        const char* value; // of the first
    } const cases[] = {
        {"plain", LINE + "Host: board:8080\r\n\r\n", "Host", 1, "board:8080"},
        {"any case", LINE + "hOsT: b\r\n\r\n", "Host", 1, "b"},
        {"blanks around the value", LINE + "Origin: \t http://a \t\r\n\r\n", "Origin", 1,
         "http://a"},
        {"empty value", LINE + "Origin:\r\n\r\n", "Origin", 1, ""},
        {"two, the first one's value", LINE + "Host: a\r\nX: y\r\nhost: b\r\n\r\n", "Host", 2, "a"},
        {"a longer name is another", LINE + "Hostname: a\r\n\r\n", "Host", 0, nullptr},
        {"a shorter name is another", LINE + "Hos: a\r\n\r\n", "Host", 0, nullptr},
        {"a blank before the colon", LINE + "Host : a\r\n\r\n", "Host", 0, nullptr},
        {"inside a value", LINE + "X: Host: a\r\n\r\n", "Host", 0, nullptr},
        {"the request line is no field", "GET /Host: HTTP/1.1\r\n\r\n", "GET /Host", 0, nullptr},
        {"content after the empty line", LINE + "\r\nHost: a\r\n", "Host", 0, nullptr},
        {"a line without its end", LINE + "Host: a", "Host", 0, nullptr},
        {"no line end at all", "GET / HTTP/1.1", "Host", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(c.head);
        ASSERT_NE(nullptr, d);
        // The size is a marker that no row expects as a result, so it shows whether the call wrote
        // to value. When nothing matches, it must still be 12345 afterwards.
        string_reference value = {nullptr, 12345};
        EXPECT_EQ(c.count, qbweb_head_field(d.get(), c.name, &value));
        // The text is built from ref and size together, since the size alone says where the value
        // ends.
        if (c.value != nullptr)
            EXPECT_EQ(std::string(c.value), std::string(value.ref, value.size));
        else
            EXPECT_EQ(12345u, value.size) << "value written without a field";
        EXPECT_TRUE(c.head == std::string(d->head, c.head.size())) << "head changed";
    }
}

// A field at the very end of a full head is read to its last byte and no
// further: the bytes of size and recv behind head are no part of it.
TEST(HeadField, FullHeadIsReadToItsLastByteOnly)
{
    // The filler becomes the value of a field X, so the long line ahead of Origin is an ordinary
    // field line.
    std::string head = LINE + "X: ";
    const std::string tail = "\r\nOrigin: abc\r\n";
    // The right side is worked out before the append, while head still has 28 bytes: 4096 - 28 -
    // 15 = 4053 letters, which puts the last LF of the Origin line in the last byte of head.
    head += std::string(QBWEB_HEAD_SIZE - head.size() - tail.size(), 'a') + tail;
    record_ptr d = record_with(head);
    ASSERT_NE(nullptr, d);
    // Replaces the zeros that would otherwise follow head, so a reader passing its end meets more
    // text rather than a terminator.
    d->size = word_of("def\r");
    string_reference value = {nullptr, 0};
    // The line still counts although its LF is the very last byte: a line end that fits exactly is
    // complete.
    EXPECT_EQ(1u, qbweb_head_field(d.get(), "Origin", &value));
    EXPECT_EQ("abc", std::string(value.ref, value.size));
}

} // namespace
