// The checks of where a request comes from, which every function that
// changes the board runs: a Host that names this board, and no sign of a
// page of another site.
#include "http_test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qbweb_test::record_ptr;
using qbweb_test::record_with;

// The Host value at the end of a block of its own size: a read past it is
// caught.
bool allowed(const std::string& value)
{
    std::unique_ptr<char[]> block(new char[value.size() + 1]);
    char* text = block.get() + 1; // no zero after it either
    if (!value.empty())
        memcpy(text, value.data(), value.size());
    string_reference host = {text, static_cast<unsigned int>(value.size())};
    return qbweb_host_allowed(&host);
}

std::string own_name()
{
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) != 0)
        return "";
    return own;
}

TEST(HostAllowed, AddressesLocalhostAndNothingElse)
{
    struct {
        const char* what;
        std::string host;
        bool allowed;
    } const cases[] = {
        {"IPv4", "192.168.1.1", true},
        {"IPv4 with a port", "127.0.0.1:8080", true},
        {"IPv4 with a 5-digit port", "10.0.0.1:65535", true},
        {"a 6-digit port", "10.0.0.1:123456", false},
        {"an empty port", "10.0.0.1:", false},
        {"a port with a letter", "10.0.0.1:80a", false},
        {"two colons without brackets", "10.0.0.1:80:80", false},
        {"IPv6 in brackets", "[::1]", true},
        {"IPv6 in brackets with a port", "[fe80::1]:8080", true},
        {"IPv6 without brackets", "::1", false},
        {"an unclosed bracket", "[::1", false},
        {"text after the bracket", "[::1]x", false},
        {"no address in the brackets", "[example.org]", false},
        {"localhost", "localhost", true},
        {"LOCALHOST", "LocalHost:80", true},
        {"below .localhost", "app.localhost", true},
        {"localhost, absolute", "localhost.", true},
        {".localhost with no name before it", ".localhost", false},
        {"a name ending in localhost", "evillocalhost", false},
        // the local network's names: the resolver of the LAN answers them
        {"below .lan", "router.lan", true},
        {"below .home.arpa, with a port", "Router.Home.Arpa:8080", true},
        {"below .local, absolute", "printer.local.", true},
        {"two labels below .lan", "gw.office.lan", true},
        {".lan with no name before it", ".lan", false},
        {"lan alone", "lan", false},
        {"a name ending in lan", "evillan", false},
        {".lan inside another site's name", "router.lan.evil.example", false},
        {"arpa alone below home", "home.arpa", false},
        {"another site's name", "evil.example", false},
        {"an IPv4 look-alike name", "127.0.0.1.evil.example", false},
        {"empty", "", false},
        {"a dot alone", ".", false},
        {"a zero inside", std::string("localhost\0.evil", 15), false},
        {"a space inside", "local host", false},
        {"an underscore", "local_host", false},
        {"high-bit bytes",
         "l\xc3\xb6"
         "calhost",
         false},
        {"255 characters", std::string(245, 'a') + ".localhost", true},
        {"256 characters", std::string(246, 'a') + ".localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.allowed, allowed(c.host));
    }
}

TEST(HostAllowed, TheBoardsOwnName)
{
    std::string own = own_name();
    if (own.empty() ||
        own.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos)
        GTEST_SKIP() << "this machine's host name is no plain name";
    std::string short_name = own.substr(0, own.find('.'));
    std::string upper = own;
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    struct {
        std::string host;
        bool allowed;
    } const cases[] = {
        {own, true},
        {upper + ":8080", true},
        {own + ".", true},
        {short_name, true},
        {short_name + ".local", true},
        {short_name + ".lan:80", true},
        {short_name + ".home.arpa", true},
        {short_name + ".localdomain", true},
        {short_name + ".internal", true},
        {short_name + ".evil.example", false},
        {short_name + "x", false},
        {"x" + short_name, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.allowed, allowed(c.host));
    }
}

TEST(CrossOrigin, FetchSiteAndOriginAgainstHost)
{
    const std::string line = "POST /cgi-bin/gpio HTTP/1.1\r\n";
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    struct {
        const char* what;
        std::string fields;
        bool cross;
    } const cases[] = {
        {"neither field (a script)", host, false},
        {"same-origin", host + "Sec-Fetch-Site: same-origin\r\n", false},
        {"none (typed by the user)", host + "Sec-Fetch-Site: none\r\n", false},
        {"same-site is another origin", host + "Sec-Fetch-Site: same-site\r\n", true},
        {"cross-site", host + "Sec-Fetch-Site: cross-site\r\n", true},
        {"two Sec-Fetch-Site fields", host + "Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n",
         true},
        {"Sec-Fetch-Site of another case", host + "sec-fetch-site: Same-Origin\r\n", true},
        {"Origin of this host and port", host + "Origin: http://127.0.0.1:8080\r\n", false},
        {"Origin of another port", host + "Origin: http://127.0.0.1:8081\r\n", true},
        {"Origin without the port", host + "Origin: http://127.0.0.1\r\n", true},
        {"Origin of another host", host + "Origin: https://evil.example\r\n", true},
        {"Origin null", host + "Origin: null\r\n", true},
        {"Origin with a path", host + "Origin: http://127.0.0.1:8080/\r\n", true},
        {"two Origin fields",
         host + "Origin: http://127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", true},
        {"same-origin but another Origin",
         host + "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", true},
        {"a Host of another case than its Origin",
         "Host: Board.Local\r\nOrigin: http://board.LOCAL\r\n", false},
        {"no Host, no Origin", "", false},
        {"no Host, an Origin", "Origin: http://127.0.0.1\r\n", true},
        {"two Hosts, an Origin",
         "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_ptr d = record_with(line + c.fields + "\r\n");
        ASSERT_NE(nullptr, d);
        std::string before(d->head, d->used);
        string_reference value = {nullptr, 0};
        unsigned int hosts = qbweb_head_field(d.get(), "Host", &value);
        EXPECT_EQ(c.cross, qbweb_cross_origin(d.get(), hosts, &value));
        EXPECT_EQ(before, std::string(d->head, d->used)); // only read
    }
}

// A Referer names the board's origin by its scheme and authority, whatever
// its path; an Origin has no path to stop at.
TEST(OriginIs, AuthorityAgainstHostWithOrWithoutAPath)
{
    std::string host = "127.0.0.1:8080";
    struct {
        const char* url;
        bool path;
        bool same;
    } const cases[] = {
        {"http://127.0.0.1:8080/gpio.html", true, true},
        {"http://127.0.0.1:8080", true, true},
        {"HTTP://127.0.0.1:8080/", true, true},
        {"http://127.0.0.1:8080.evil.example/", true, false},
        {"http://127.0.0.1:80801/", true, false},
        {"http://127.0.0.1/", true, false},
        {"http://evil.example/http://127.0.0.1:8080/", true, false},
        {"127.0.0.1:8080/", true, false},
        {"", true, false},
        {"http://127.0.0.1:8080", false, true},
        {"http://127.0.0.1:8080/", false, false},
    };
    string_reference h = {&host[0], static_cast<uint32_t>(host.size())};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<char> bytes(c.url, c.url + strlen(c.url)); // no zero behind it
        string_reference url = {bytes.data(), static_cast<uint32_t>(bytes.size())};
        EXPECT_EQ(c.same, qbweb_origin_is(&url, &h, c.path));
    }
}

} // namespace
