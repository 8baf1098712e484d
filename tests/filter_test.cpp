// Routing a complete request: to the file service, to a registered function
// (with exactly the parameters the request line or body gives), or to an
// error page; the filter returns 0 whatever the answer was.
#include "http_test_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qbweb_test::error_reply;
using qbweb_test::file_reply;

// Sent without its terminating NUL, so the client receives exactly these 15 bytes and the expected
// replies can compare against the plain string.
const char PROBE_REPLY[] = "probe answered\n";

// What the registered test function saw on its last call.
struct probe_record {
    // Stays 0 when the filter answers without running the function, so the remaining fields mean
    // something only once this is 1.
    int calls = 0;
    socket_data* d = nullptr;
    bool pa_null = true;
    // Kept only to compare addresses after the call; the bytes themselves are copied into pa_text
    // while they are certain to be valid.
    const char* pa_ref = nullptr;
    unsigned int pa_size = 0;
    std::string pa_text;
    std::string head; // head as the function found it
};
// Global because the function table holds a bare function pointer, which has no room for test
// state. It is replaced by a fresh record before each use, so nothing leaks from one case to the
// next.
probe_record probe;

int probe_func(socket_data* d, string_reference* pa)
{
    ++probe.calls;
    probe.d = d;
    probe.pa_null = pa == nullptr;
    if (pa != nullptr) {
        probe.pa_ref = pa->ref;
        probe.pa_size = pa->size;
        // A null ref leaves pa_text empty. Otherwise the size decides how much is copied, since
        // parameters cut out of a request line have no NUL after them.
        if (pa->ref != nullptr)
            probe.pa_text.assign(pa->ref, pa->size);
    }
    // Copies the whole array, unused bytes and NULs included, so that a change anywhere in it
    // shows when compared with the test's snapshot.
    probe.head.assign(d->head, sizeof d->head);
    (void)qbweb_send(d->sock, PROBE_REPLY, sizeof PROBE_REPLY - 1);
    // A nonzero result tells the two layers apart: qbweb_function hands it back, while
    // qbweb_filter must still return 0.
    return 1234;
}

// The longest name that is still looked up; one more character is refused with 403 before
// registration matters.
const std::string NAME_31(31, 'n');

class Filter : public qbweb_test::RecordTest {
  protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        probe = probe_record();
        funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
        ASSERT_NE(nullptr, funcs);
        // The table stores uchar pointers, so the function's address is cast to one. This relies
        // on a platform where code and data pointers convert both ways.
        uchar* value = reinterpret_cast<uchar*>(probe_func);
        const char* names[] = {"gpio0ctrl", "probe", NAME_31.c_str()};
        for (const char* name : names)
            ASSERT_NE(nullptr, string_hash_set(funcs, name, value)) << name;
        ASSERT_FALSE(tree.top.empty());
        ASSERT_TRUE(tree.write("root/index.html", "<p>index</p>\n"));
        ASSERT_TRUE(tree.write("root/a", "the file a\n"));
        saved = g_set;
        // Borrows the string's buffer, so tree.root must not change while a test runs. TearDown
        // puts the old setting back before the tree member is destroyed.
        g_set.base = tree.root.c_str();
    }

    void TearDown() override
    {
        g_set = saved;
        linear_hash_release(funcs);
        RecordTest::TearDown();
    }

    string_hash* funcs = nullptr;
    qbweb_test::temp_tree tree;
    setting saved = {};
};

// BODY_NONE leaves the body fields untouched, BODY_APART points them at a separate buffer, and
// BODY_IN_HEAD points them at the bytes after the head's blank line.
enum body_kind { BODY_NONE, BODY_APART, BODY_IN_HEAD };

const char BODY[] = "on"; // content kept apart from head

struct route_case {
    const char* what;
    std::string head;
    body_kind body;
    std::string reply; // everything the client receives
    bool called;       // the test function ran
    // Checked only when called is true; rows that expect no call carry true and nullptr as
    // fillers.
    bool pa_null;
    const char* pa_text; // the parameters it got, when pa was not null
};

// Begins with the space that ends the target, so "GET /a" + V is a whole head. It has no
// Content-Length; rows with a separate body set the sizes directly in d.
const std::string V = " HTTP/1.1\r\nHost: h\r\n\r\n"; // the rest of a head after the target

TEST_F(Filter, RoutesByMethodAndRequestLine)
{
    const std::string called = PROBE_REPLY;
    const std::string name_32(32, 'n');
    const std::string name_600(600, 'n');
    // For a GET, "gpio0ctrl?on" splits into the name and "on"; a bare trailing ? gives non-null
    // parameters of size 0, and no ? gives a null pointer. A POST does not split: "gpio0ctrl?on"
    // is one 12-character name, short enough to be looked up but not registered, hence 404. Length
    // is judged first, so 31 unknown characters give 404 and 32 give 403. The binary row passes
    // its length of 9 because its leading NUL would otherwise end the string.
    const route_case cases[] = {
        {"the root is a file", "GET /" + V, BODY_NONE, file_reply("<p>index</p>\n"), false, true,
         nullptr},
        {"a file", "GET /a" + V, BODY_NONE, file_reply("the file a\n"), false, true, nullptr},
        {"GETX is a GET", "GETX /a" + V, BODY_NONE, file_reply("the file a\n"), false, true,
         nullptr},
        {"parameters", "GET /cgi-bin/gpio0ctrl?on" + V, BODY_NONE, called, true, false, "on"},
        {"no ?: no parameters", "GET /cgi-bin/gpio0ctrl" + V, BODY_NONE, called, true, true,
         nullptr},
        {"nothing after ?", "GET /cgi-bin/gpio0ctrl?" + V, BODY_NONE, called, true, false, ""},
        {"cgi-bin inside a path", "GET /x/cgi-bin/probe?a=1" + V, BODY_NONE, called, true, false,
         "a=1"},
        {"a name of 31", "GET /cgi-bin/" + NAME_31 + V, BODY_NONE, called, true, true, nullptr},
        {"a GET never passes its body",
         "GET /cgi-bin/probe HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", BODY_IN_HEAD, called, true,
         true, nullptr},
        {"a GET with parameters and a body", "GET /cgi-bin/probe?x" + V, BODY_APART, called, true,
         false, "x"},
        {"an unregistered name", "GET /cgi-bin/nosuch" + V, BODY_NONE, error_reply(404), false,
         true, nullptr},
        {"an unregistered name of 31", "GET /cgi-bin/" + std::string(31, 'm') + V, BODY_NONE,
         error_reply(404), false, true, nullptr},
        {"an empty name", "GET /cgi-bin/" + V, BODY_NONE, error_reply(404), false, true, nullptr},
        {"an empty name with parameters", "GET /cgi-bin/?on" + V, BODY_NONE, error_reply(404),
         false, true, nullptr},
        {"a name of 32", "GET /cgi-bin/" + name_32 + V, BODY_NONE, error_reply(403), false, true,
         nullptr},
        {"a name of 32 with parameters", "GET /cgi-bin/" + name_32 + "?on" + V, BODY_NONE,
         error_reply(403), false, true, nullptr},
        {"a name of 600", "GET /cgi-bin/" + name_600 + "?on" + V, BODY_NONE, error_reply(403),
         false, true, nullptr},
        {"a GET without a version", "GET /a\r\nHost: h\r\n\r\n", BODY_NONE, error_reply(404), false,
         true, nullptr},
        {"a GET of only spaces", "GET    \r\n\r\n", BODY_NONE, error_reply(404), false, true,
         nullptr},
        {"a POST with a body", "POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
         BODY_APART, called, true, false, "on"},
        {"a POST with the body in head",
         "POST /cgi-bin/probe HTTP/1.1\r\nContent-Length: 3\r\n\r\noff", BODY_IN_HEAD, called, true,
         false, "off"},
        {"a POST without content", "POST /cgi-bin/probe" + V, BODY_NONE, called, true, false, ""},
        {"POSTX is a POST", "POSTX /cgi-bin/probe" + V, BODY_APART, called, true, false, "on"},
        {"a POST to a file", "POST /index.html" + V, BODY_APART, error_reply(404), false, true,
         nullptr},
        {"a POST takes ? into the name", "POST /cgi-bin/gpio0ctrl?on" + V, BODY_APART,
         error_reply(404), false, true, nullptr},
        {"a POST to an empty name", "POST /cgi-bin/" + V, BODY_APART, error_reply(404), false, true,
         nullptr},
        {"a POST of a name of 32", "POST /cgi-bin/" + name_32 + V, BODY_APART, error_reply(403),
         false, true, nullptr},
        {"a POST without a version", "POST /cgi-bin/probe\r\n\r\n", BODY_APART, error_reply(404),
         false, true, nullptr},
        {"PUT", "PUT /a" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"HEAD", "HEAD /a" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"lower-case get", "get /a" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"lower-case post", "post /cgi-bin/probe" + V, BODY_APART, error_reply(501), false, true,
         nullptr},
        {"GE", "GE /a" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"POS", "POS /cgi-bin/probe" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"a leading space", " GET /a" + V, BODY_NONE, error_reply(501), false, true, nullptr},
        {"binary bytes", std::string("\x00\xff\x80GET /a", 9) + V, BODY_NONE, error_reply(501),
         false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        probe = probe_record();
        set_head(c.head);
        // Holds two bytes and no NUL, so a read past the body leaves the allocation, where a
        // memory checker can notice it. Declared outside the branch so that it outlives the filter
        // call.
        std::vector<char> apart(BODY, BODY + sizeof BODY - 1); // exactly sized
        size_t blank = c.head.find("\r\n\r\n");
        if (c.body == BODY_APART) {
            d->body = apart.data();
            // Equal size and recv describe a body that has arrived completely.
            d->size = d->recv = static_cast<uint32_t>(apart.size());
        } else if (c.body == BODY_IN_HEAD) {
            ASSERT_NE(std::string::npos, blank);
            // Skips the four bytes of the blank-line marker. For the row ending in "off", the
            // length left after them is 3.
            d->body = d->head + blank + 4;
            d->size = d->recv = static_cast<uint32_t>(c.head.size() - blank - 4);
        }
        // Taken after the head is filled in and before the filter runs; both later comparisons
        // depend on that order.
        const std::string head_before(d->head, sizeof d->head);

        int result = -1;
        std::string reply = reply_of([&] { result = qbweb_filter(funcs, d); });
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.reply, reply);
        // Compared as a boolean so that a failure does not print the whole binary buffer.
        EXPECT_TRUE(head_before == std::string(d->head, sizeof d->head)) << "head changed";
        // Fatal, because the checks below read a record that only a single call makes meaningful.
        ASSERT_EQ(c.called ? 1 : 0, probe.calls);
        if (!c.called)
            continue;
        EXPECT_EQ(d, probe.d);
        EXPECT_TRUE(head_before == probe.head) << "the function saw a changed head";
        ASSERT_EQ(c.pa_null, probe.pa_null);
        if (c.pa_null)
            continue;
        EXPECT_EQ(std::string(c.pa_text), probe.pa_text);
        // Not redundant with the text check: a null ref with a nonzero size would also leave
        // pa_text empty.
        EXPECT_EQ(strlen(c.pa_text), probe.pa_size);
        // Four characters are compared, so the POSTX row takes this branch too.
        if (c.head.compare(0, 4, "POST") == 0) {
            EXPECT_EQ(d->body, probe.pa_ref) << "a POST's parameters are its body";
            EXPECT_EQ(d->recv, probe.pa_size);
        } else {
            // The end may equal head + used, and empty parameters still need a pointer inside the
            // head.
            EXPECT_TRUE(probe.pa_ref >= d->head &&
                        probe.pa_ref + probe.pa_size <= d->head + d->used)
                << "a GET's parameters lie in its request line";
            EXPECT_NE(d->body, probe.pa_ref);
        }
    }
}

// Every answer may fail to go out; the filter still returns 0, and a
// function is still called once.
TEST_F(Filter, ReturnsZeroWhenTheClientIsGone)
{
    struct {
        const char* what;
        std::string head;
        int calls;
    } const cases[] = {
        {"a file", "GET /index.html" + V, 0},
        {"a missing file", "GET /nosuch" + V, 0},
        {"a refused file", "GET /../a" + V, 0},
        {"a function", "GET /cgi-bin/probe?on" + V, 1},
        {"an unknown function", "GET /cgi-bin/nosuch" + V, 0},
        {"an unknown method", "PUT /a" + V, 0},
        {"a POST", "POST /cgi-bin/probe" + V, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        probe = probe_record();
        // Closed before the filter runs, so the reply has no reader; the result is therefore
        // checked directly, without reply_of.
        close_peer();
        set_head(c.head);
        EXPECT_EQ(0, qbweb_filter(funcs, d));
        EXPECT_EQ(c.calls, probe.calls);
    }
}

TEST_F(Filter, DispatchReturnsTheFunctionsResult)
{
    char name[] = "probe";
    string_reference fn = {name, 5};
    // Refers to the first two bytes of the same array, "pr". Finding name in pa_ref afterwards
    // shows that the function got the caller's own bytes and not a copy.
    string_reference pa = {name, 2};
    int result = 0;
    std::string reply = reply_of([&] { result = qbweb_function(d, funcs, &fn, &pa); });
    EXPECT_EQ(1234, result);
    EXPECT_EQ(PROBE_REPLY, reply);
    EXPECT_EQ(name, probe.pa_ref);
    EXPECT_EQ(2u, probe.pa_size);
}

} // namespace
