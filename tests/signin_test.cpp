// signin_test.cpp - the pieces of sign-in as tables: the credentials file,
// Basic decoding, the session cookie and its table, and the failure table.
#include "http/http.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string HASH = "$5$labelsalt$t0zPa8O/eH5KTPW8/bf/ucnhut6P6zUFGH1Kb9OOTu5";

// A record whose head holds the request text.
struct request_record {
    socket_data d;
    explicit request_record(const std::string& head)
    {
        memset(&d, 0, sizeof d);
        memcpy(d.head, head.data(), head.size());
        d.used = static_cast<uint32_t>(head.size());
        d.sock = -1;
    }
};

class Signin : public ::testing::Test {
  protected:
    void SetUp() override { signin_init(&s); }
    signin_state s;
};

TEST_F(Signin, FileLinesTakenAndSkipped)
{
    std::string text =
        "# users of the board\r\n\r\nadmin:" + HASH + "\r\n/admin/\nguest:" + HASH + "\n/private\n";
    char why[96] = "";
    ASSERT_TRUE(signin_parse(&s, text.data(), text.size(), why, sizeof why)) << why;
    EXPECT_TRUE(s.on);
    ASSERT_EQ(2u, s.users);
    EXPECT_STREQ("admin", s.user[0].name);
    EXPECT_EQ(HASH, s.user[0].hash); // no CR kept
    EXPECT_STREQ("guest", s.user[1].name);
    ASSERT_EQ(2u, s.prefixes);
    EXPECT_STREQ("/admin/", s.prefix[0]);
    EXPECT_STREQ("/private", s.prefix[1]);
    EXPECT_EQ(0, signin_user_find(&s, "admin", 5));
    EXPECT_EQ(1, signin_user_find(&s, "guest", 5));
    EXPECT_EQ(-1, signin_user_find(&s, "admi", 4));
    EXPECT_EQ(-1, signin_user_find(&s, "admin\0", 6));
    EXPECT_EQ(-1, signin_user_find(&s, std::string(40, 'a').c_str(), 40));
}

TEST_F(Signin, FileRefusedWithItsLine)
{
    struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"admin:" + HASH + "\nadmin", "line 2: not user:hash"},
        {std::string("admin:") + HASH.substr(0, 10) + '\0' + HASH.substr(11),
         "line 1: a zero byte"},
        {std::string(32, 'a') + ":" + HASH, "line 1: a user name must have 1 to 31 characters"},
        {"/" + std::string(63, 'p') + "\nadmin:" + HASH,
         "line 1: a path prefix of more than 63 characters"},
        {"", "no user:hash line"},
        // A prefix that no target can match would protect nothing.
        {"admin:" + HASH + "\n/admin/ ", "line 2: a path prefix that no target matches"},
        {"admin:" + HASH + "\n/admin/\t", "line 2: a path prefix that no target matches"},
        {"/admin//\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
        {"/./admin/\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
        {"/admin/../x\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
        {"/admin?x\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
        {"/admin#x\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
        {"/admin/\x7f\nadmin:" + HASH, "line 1: a path prefix that no target matches"},
    };
    for (const auto& c : cases) {
        signin_init(&s);
        char why[96] = "";
        EXPECT_FALSE(signin_parse(&s, c.text.data(), c.text.size(), why, sizeof why));
        EXPECT_STREQ(c.why, why);
        EXPECT_FALSE(s.on);
    }
}

TEST_F(Signin, AMissingUserIsCheckedAgainstTheDearestHash)
{
    // rounds, and SHA-512 at twice the cost of SHA-256 (a 32-bit board)
    const std::string sha256 = "$5$rounds=20000$labelsalt$" + std::string(43, '.');
    const std::string sha512 = "$6$rounds=20000$labelsalt$" + std::string(86, '.');
    const std::string sha512_few = "$6$rounds=6000$labelsalt$" + std::string(86, '.');
    struct {
        std::string text;
        unsigned int dearest;
    } cases[] = {
        {"a:" + HASH + "\nb:" + sha256, 1},
        {"a:" + sha256 + "\nb:" + HASH, 0},
        {"a:" + sha256 + "\nb:" + sha512 + "\nc:" + HASH, 1},
        {"a:" + HASH + "\nb:" + sha512_few, 1},
        {"a:" + sha256 + "\nb:" + sha512_few, 0},
    };
    for (const auto& c : cases) {
        signin_init(&s);
        char why[96] = "";
        ASSERT_TRUE(signin_parse(&s, c.text.data(), c.text.size(), why, sizeof why)) << why;
        EXPECT_EQ(c.dearest, s.dearest) << c.text;
    }
}

TEST(SigninBasic, DecodesUserAndPassword)
{
    struct {
        const char* value;
        long length; // -1: refused
        const char* text;
        size_t colon;
    } cases[] = {
        {"Basic YWRtaW46c2VjcmV0", 12, "admin:secret", 5},
        {"basic   YWRtaW46c2VjcmV0", 12, "admin:secret", 5},
        {"BASIC\tYWRtaW46c2VjcmV0", 12, "admin:secret", 5},
        {"Basic YWRtaW46OmE6Yg==", 10, "admin::a:b", 5}, // the first colon splits
        {"Basic OnB3", 3, ":pw", 0},
        {"Basic YWRtaW46", 6, "admin:", 5},
        {"Basic YWRtaW4=", -1, "", 0},          // no colon
        {"Basic YWRtaW46c2VjcmV0=", -1, "", 0}, // bad padding
        {"Basic YWRt aW46", -1, "", 0},
        {"Basic ", -1, "", 0},
        {"Basic", -1, "", 0},
        {"BasicYWRtaW46c2VjcmV0", -1, "", 0},
        {"Bearer YWRtaW46c2VjcmV0", -1, "", 0},
        {"Digest username=admin", -1, "", 0},
    };
    for (const auto& c : cases) {
        char out[64] = {};
        string_reference v = {const_cast<char*>(c.value),
                              static_cast<unsigned int>(strlen(c.value))};
        size_t colon = 99;
        long n = signin_basic_decode(&v, out, sizeof out, &colon);
        EXPECT_EQ(c.length, n) << c.value;
        if (c.length >= 0 && n == c.length) {
            EXPECT_EQ(std::string(c.text), std::string(out, static_cast<size_t>(n))) << c.value;
            EXPECT_EQ(c.colon, colon) << c.value;
        }
    }
}

TEST(SigninBasic, NoRoomIsRefused)
{
    const char value[] = "Basic YWRtaW46c2VjcmV0"; // 12 bytes decoded
    string_reference v = {const_cast<char*>(value), sizeof value - 1};
    char out[11];
    size_t colon = 0;
    EXPECT_EQ(-1, signin_basic_decode(&v, out, sizeof out, &colon));
}

TEST(SigninForm, DecodesOneField)
{
    struct {
        const char* body;
        const char* name;
        long length; // -1: refused
        const char* value;
    } cases[] = {
        {"user=admin&password=a+b%26c%25d", "password", 7, "a b&c%d"},
        {"user=admin&password=a+b%26c%25d", "user", 5, "admin"},
        {"password=&user=x", "password", 0, ""},
        {"xuser=admin", "user", -1, ""},
        {"user=a&user=b", "user", -1, ""}, // twice
        {"user=%4", "user", -1, ""},       // a cut escape
        {"user=%zz", "user", -1, ""},
        {"user=%00x", "user", 2, "\0x"}, // a zero byte is a byte like any
        {"user", "user", -1, ""},
        {"", "user", -1, ""},
        {"user=0123456789", "user", 10, "0123456789"}, // as much as the room holds
        {"user=01234567890", "user", -1, ""},          // one more
    };
    for (const auto& c : cases) {
        char out[11] = {};
        string_reference pa = {const_cast<char*>(c.body),
                               static_cast<unsigned int>(strlen(c.body))};
        long n = qbweb_form_field(&pa, c.name, out, sizeof out);
        EXPECT_EQ(c.length, n) << c.body << " " << c.name;
        if (c.length >= 0 && n == c.length) {
            EXPECT_EQ(std::string(c.value, static_cast<size_t>(n)),
                      std::string(out, static_cast<size_t>(n)))
                << c.body;
        }
    }
    EXPECT_EQ(-1, qbweb_form_field(nullptr, "user", nullptr, 0));
}

TEST(SigninForm, PartsInTurnAsSent)
{
    struct {
        std::string body;
        std::vector<std::string> parts; // name=value, or name alone without "="
    } const cases[] = {
        {"user=a&password=b", {"user=a", "password=b"}},
        {"a+b=%41", {"a+b=%41"}}, // nothing decoded
        {"", {""}},
        {"&", {"", ""}},
        {"line=0&", {"line=0", ""}}, // the part after a last "&"
        {"on", {"on"}},
        {"x==1&=", {"x==1", "="}},
        {std::string("a\0=b", 4), {std::string("a\0=b", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<char> block(c.body.begin(), c.body.end()); // a read beyond shows
        string_reference rest = {block.data(), static_cast<unsigned int>(block.size())};
        if (block.empty())
            rest.ref = const_cast<char*>(""); // present but empty
        std::vector<std::string> parts;
        qbweb_form_part part;
        while (parts.size() <= c.parts.size() && qbweb_form_next(&rest, &part)) {
            std::string text(part.name.ref, part.name.size);
            if (part.value.ref != nullptr) {
                EXPECT_EQ(part.name.ref + part.name.size + 1, part.value.ref);
                text += "=" + std::string(part.value.ref, part.value.size);
            } else {
                EXPECT_EQ(0u, part.value.size);
            }
            parts.push_back(text);
        }
        EXPECT_EQ(c.parts, parts);
        EXPECT_EQ(nullptr, rest.ref);
        EXPECT_FALSE(qbweb_form_next(&rest, &part));
    }
}

TEST(SigninCookie, FindsTheSessionCookie)
{
    const std::string token = "00112233445566778899aabbccddeeff";
    struct {
        std::string fields;
        bool found;
    } cases[] = {
        {"Cookie: qbweb_session=" + token + "\r\n", true},
        {"Cookie: a=1; qbweb_session=" + token + "; b=2\r\n", true},
        {"cookie:   qbweb_session=" + token + "  \r\n", true},
        {"Cookie: qbweb_session=00112233445566778899AABBCCDDEEFF\r\n", true},
        {"Cookie: xqbweb_session=" + token + "\r\n", false},
        {"Cookie: qbweb_session=" + token + "0\r\n", false},
        {"Cookie: qbweb_session=" + token.substr(1) + "\r\n", false},
        {"Cookie: qbweb_session=0011223344556677889Xaabbccddeeff\r\n", false},
        {"Cookie: qbweb_session\r\n", false},
        {"X-Cookie: qbweb_session=" + token + "\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        request_record r("GET / HTTP/1.1\r\n" + c.fields + "\r\n");
        uint8_t got[QBWEB_SIGNIN_TOKEN_SIZE] = {};
        EXPECT_EQ(c.found, signin_cookie_token(&r.d, got)) << c.fields;
        if (c.found) {
            const uint8_t want[QBWEB_SIGNIN_TOKEN_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                           0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                                           0xcc, 0xdd, 0xee, 0xff};
            EXPECT_EQ(0, memcmp(want, got, sizeof want)) << c.fields;
        }
    }
}

TEST_F(Signin, SessionsEndIdleOrOld)
{
    const uint32_t start = 4000000000u; // the clock wraps during the test
    uint8_t a[QBWEB_SIGNIN_TOKEN_SIZE];
    ASSERT_TRUE(signin_session_start(&s, 0, start, a));
    // Used every idle time less a second, it lasts to its absolute end.
    uint32_t t = start;
    while (t - start + QBWEB_SIGNIN_IDLE_SECONDS - 1 < QBWEB_SIGNIN_LIFETIME_SECONDS) {
        t += QBWEB_SIGNIN_IDLE_SECONDS - 1;
        ASSERT_EQ(0, signin_session_find(&s, a, t)) << t - start;
    }
    EXPECT_EQ(-1, signin_session_find(&s, a, start + QBWEB_SIGNIN_LIFETIME_SECONDS));

    uint8_t b[QBWEB_SIGNIN_TOKEN_SIZE];
    ASSERT_TRUE(signin_session_start(&s, 1, start, b));
    EXPECT_EQ(1, signin_session_find(&s, b, start + QBWEB_SIGNIN_IDLE_SECONDS - 1));
    EXPECT_EQ(-1, signin_session_find(&s, b, start + 2 * QBWEB_SIGNIN_IDLE_SECONDS - 1));

    uint8_t c[QBWEB_SIGNIN_TOKEN_SIZE];
    ASSERT_TRUE(signin_session_start(&s, 1, start, c));
    EXPECT_NE(0, memcmp(b, c, sizeof b)); // fresh random bits every time
    uint8_t forged[QBWEB_SIGNIN_TOKEN_SIZE];
    memcpy(forged, c, sizeof forged);
    forged[15] ^= 1;
    EXPECT_EQ(-1, signin_session_find(&s, forged, start));
    signin_session_end(&s, c);
    EXPECT_EQ(-1, signin_session_find(&s, c, start));
}

TEST_F(Signin, FullSessionTableGivesUpTheLeastRecentlyUsed)
{
    uint8_t tokens[QBWEB_SIGNIN_SESSIONS + 1][QBWEB_SIGNIN_TOKEN_SIZE];
    for (unsigned int i = 0; i < QBWEB_SIGNIN_SESSIONS; ++i)
        ASSERT_TRUE(signin_session_start(&s, 0, 100 + i, tokens[i]));
    ASSERT_EQ(0, signin_session_find(&s, tokens[0], 200)); // used: now the newest
    ASSERT_TRUE(signin_session_start(&s, 0, 201, tokens[QBWEB_SIGNIN_SESSIONS]));
    EXPECT_EQ(0, signin_session_find(&s, tokens[0], 202));
    EXPECT_EQ(-1, signin_session_find(&s, tokens[1], 202));
    for (unsigned int i = 2; i <= QBWEB_SIGNIN_SESSIONS; ++i)
        EXPECT_EQ(0, signin_session_find(&s, tokens[i], 202)) << i;
}

TEST_F(Signin, UserSessionsEndButTheKeptOne)
{
    uint8_t a[QBWEB_SIGNIN_TOKEN_SIZE], b[QBWEB_SIGNIN_TOKEN_SIZE], c[QBWEB_SIGNIN_TOKEN_SIZE];
    ASSERT_TRUE(signin_session_start(&s, 0, 10, a));
    ASSERT_TRUE(signin_session_start(&s, 0, 10, b));
    ASSERT_TRUE(signin_session_start(&s, 1, 10, c));
    signin_user_sessions_end(&s, 0, a);
    EXPECT_EQ(0, signin_session_find(&s, a, 11));
    EXPECT_EQ(-1, signin_session_find(&s, b, 11));
    EXPECT_EQ(1, signin_session_find(&s, c, 11));
    signin_user_sessions_end(&s, 0, nullptr);
    EXPECT_EQ(-1, signin_session_find(&s, a, 11));
}

sockaddr_storage address(const char* text)
{
    sockaddr_storage a = {};
    if (strchr(text, ':') != nullptr) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &v6->sin6_addr)) << text;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        EXPECT_EQ(1, inet_pton(AF_INET, text, &v4->sin_addr)) << text;
    }
    return a;
}

std::string key_of(const char* text)
{
    sockaddr_storage a = address(text);
    uint8_t key[9];
    EXPECT_TRUE(signin_source_key(&a, key)) << text;
    return std::string(reinterpret_cast<char*>(key), sizeof key);
}

TEST(SigninSource, IPv4AloneAndIPv6ByItsSlash64)
{
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "::ffff:192.0.2.1", true}, // as the dual-stack socket sees it
        {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"0.0.0.1", "::1", false}, // an IPv4 key never meets an IPv6 one
        {"::ffff:0.0.0.0", "::", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.same, key_of(c.a) == key_of(c.b)) << c.a << " " << c.b;
    sockaddr_storage unix_peer = {};
    unix_peer.ss_family = AF_UNIX;
    uint8_t key[9];
    EXPECT_FALSE(signin_source_key(&unix_peer, key));
}

TEST_F(Signin, FailuresRefuseASourceForLongerEachTime)
{
    std::string a = key_of("192.0.2.1");
    std::string b = key_of("192.0.2.2");
    const uint8_t* ka = reinterpret_cast<const uint8_t*>(a.data());
    const uint8_t* kb = reinterpret_cast<const uint8_t*>(b.data());
    const uint32_t start = 0xFFFFFF00u; // wraps within the test
    uint32_t now = start;
    // (the wait after the nth failure, made the moment the last one ends)
    const uint32_t waits[] = {0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900};
    for (uint32_t want : waits) {
        ASSERT_EQ(0u, signin_source_wait(&s, ka, now));
        EXPECT_EQ(want, signin_source_fail(&s, ka, now));
        EXPECT_EQ(want, signin_source_wait(&s, ka, now));
        if (want > 1) {
            EXPECT_EQ(1u, signin_source_wait(&s, ka, now + want - 1));
        }
        EXPECT_EQ(0u, signin_source_wait(&s, kb, now)); // another address is not refused
        now += want;
    }
    // Quiet for the forget time, the source starts afresh.
    now += QBWEB_SIGNIN_FORGET_SECONDS;
    EXPECT_EQ(0u, signin_source_fail(&s, ka, now));
    // A success clears it.
    for (int i = 0; i < 6; ++i)
        (void)signin_source_fail(&s, kb, now);
    EXPECT_EQ(1u, signin_source_wait(&s, kb, now));
    signin_source_clear(&s, kb);
    EXPECT_EQ(0u, signin_source_wait(&s, kb, now));
}

TEST_F(Signin, AFullFailureTableKeepsTheRefusedSources)
{
    // Every slot refused for a long time, and then many more sources: the
    // refused ones are given up only in the order their refusal ends.
    uint32_t now = 1000;
    std::string first = key_of("198.51.100.1");
    const uint8_t* kf = reinterpret_cast<const uint8_t*>(first.data());
    for (int i = 0; i < 16; ++i)
        (void)signin_source_fail(&s, kf, now);
    for (unsigned int n = 2; n <= QBWEB_SIGNIN_SOURCES; ++n) {
        std::string text = "198.51.100." + std::to_string(n);
        std::string k = key_of(text.c_str());
        for (int i = 0; i < 7; ++i)
            (void)signin_source_fail(&s, reinterpret_cast<const uint8_t*>(k.data()), now);
    }
    std::string fresh = key_of("203.0.113.9");
    (void)signin_source_fail(&s, reinterpret_cast<const uint8_t*>(fresh.data()), now);
    EXPECT_EQ(QBWEB_SIGNIN_LOCK_MAX_SECONDS, signin_source_wait(&s, kf, now));
}

TEST_F(Signin, SourcesWithoutAnEntryShareOneCount)
{
    uint32_t now = 1000;
    auto key = [](unsigned int n) {
        return key_of(("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256)).c_str());
    };
    auto k = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    for (unsigned int n = 0; n < QBWEB_SIGNIN_SOURCES; ++n)
        EXPECT_EQ(0u, signin_source_fail(&s, k(key(n)), now));
    // The table is full: fresh sources count on the shared entry, so that
    // they have five free failures between them, not five each.
    for (unsigned int n = 0; n < QBWEB_SIGNIN_FREE_FAILURES; ++n)
        EXPECT_EQ(0u, signin_source_fail(&s, k(key(1000 + n)), now));
    EXPECT_EQ(1u, signin_source_fail(&s, k(key(2000)), now));
    EXPECT_EQ(1u, signin_source_wait(&s, k(key(3000)), now)); // one never seen before, too
    EXPECT_EQ(0u, signin_source_wait(&s, k(key(0)), now));    // not one with its own entry
    signin_source_clear(&s, k(key(2000)));                    // a success clears no shared count
    EXPECT_EQ(1u, signin_source_wait(&s, k(key(2000)), now));
    // Once the table's sources are forgotten, a fresh one counts on its own.
    now += QBWEB_SIGNIN_FORGET_SECONDS;
    EXPECT_EQ(0u, signin_source_wait(&s, k(key(3000)), now));
    EXPECT_EQ(0u, signin_source_fail(&s, k(key(3000)), now));
}

} // namespace
