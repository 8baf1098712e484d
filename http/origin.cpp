// origin.cpp - where a request comes from: whether its Host names this
// board, and whether a browser sent it from another site's page. A function
// that changes the board refuses what these checks refuse, so that neither
// DNS rebinding nor a page of another site can work it through a browser.
#include "http/http.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// CMake sets the list from QBWEB_HOSTS (and QBWEB_GPIO_HOSTS).
#ifdef QBWEB_HOST_LIST
const char* const QBWEB_HOSTS[] = {QBWEB_HOST_LIST};
const size_t QBWEB_HOST_COUNT = sizeof QBWEB_HOSTS / sizeof QBWEB_HOSTS[0];
#else
const char* const QBWEB_HOSTS[] = {""};
const size_t QBWEB_HOST_COUNT = 0;
#endif

bool qbweb_board_name(const char* name)
{
    size_t n = strlen(name);
    for (size_t i = 0; i < QBWEB_HOST_COUNT; ++i)
        if (string_is_ignoring_case(name, n, QBWEB_HOSTS[i]))
            return true;
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0')
        return false;
    if (string_is_ignoring_case(name, n, own))
        return true;
    const char* dot = strchr(own, '.');
    size_t short_length = dot != nullptr ? static_cast<size_t>(dot - own) : strlen(own);
    if (n < short_length || !string_same_ignoring_case(name, own, short_length))
        return false; // not even the name without its domain
    const char* rest = name + short_length;
    static const char* const SUFFIXES[] = {"",           ".local",       ".lan",
                                           ".home.arpa", ".localdomain", ".internal"};
    for (const char* suffix : SUFFIXES)
        if (strcmp(rest, suffix) == 0)
            return true;
    return false;
}

namespace {

// Cuts the port off the Host value text, in place: after the "]" of an
// address in brackets (the bracket cut off too), else at the first ':'.
// False when a bracket is not closed, or what follows is no port of up to
// 5 digits.
bool port_cut(char* text)
{
    char* port = nullptr;
    if (text[0] == '[') {
        char* close = strchr(text, ']');
        if (close == nullptr)
            return false;
        *close = '\0';
        if (close[1] != '\0') {
            if (close[1] != ':')
                return false;
            port = close + 2;
        }
    } else {
        char* colon = strchr(text, ':'); // a second one would be in the port
        if (colon != nullptr) {
            *colon = '\0';
            port = colon + 1;
        }
    }
    return port == nullptr || string_digits(port, strlen(port), 5);
}

// True when the host name text (without its port) is localhost, a name
// below .localhost, .local, .lan or .home.arpa, or a name of this board;
// lowers its case in place.
bool name_allowed(char* text)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '.')
        text[--n] = '\0'; // the absolute form of the same name
    for (size_t i = 0; i < n; ++i) {
        text[i] = string_lower(text[i]);
        if (!((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') ||
              text[i] == '-' || text[i] == '.'))
            return false; // no name of this board, and no address either
    }
    if (n == 0)
        return false;
    // Names below these are the machine itself or the local network's own:
    // no public name server answers them, so no other site's page can have
    // its name rebound to the board through one of them.
    static const char* const LOCAL[] = {".localhost", ".local", ".lan", ".home.arpa"};
    if (strcmp(text, LOCAL[0] + 1) == 0)
        return true;
    for (const char* suffix : LOCAL) {
        size_t k = strlen(suffix);
        if (n > k && strcmp(text + n - k, suffix) == 0)
            return true;
    }
    return qbweb_board_name(text);
}

} // namespace

bool qbweb_host_allowed(const string_reference* host)
{
    char text[256];
    if (host->size == 0 || host->size >= sizeof text)
        return false;
    memcpy(text, host->ref, host->size);
    text[host->size] = '\0';
    if (memchr(text, '\0', host->size) != nullptr || !port_cut(text))
        return false;
    unsigned char address[16];
    if (text[0] == '[')
        return inet_pton(AF_INET6, text + 1, address) == 1;
    if (inet_pton(AF_INET, text, address) == 1)
        return true;
    return name_allowed(text);
}

bool qbweb_cross_origin(const socket_data* d, unsigned int hosts, const string_reference* host)
{
    string_reference v = {nullptr, 0};
    unsigned int n = qbweb_head_field(d, "Sec-Fetch-Site", &v);
    if (n > 1 ||
        (n == 1 && !string_reference_is(&v, "same-origin") && !string_reference_is(&v, "none")))
        return true;
    n = qbweb_head_field(d, "Origin", &v);
    if (n == 0)
        return false;
    if (n > 1 || hosts != 1)
        return true;
    return !qbweb_origin_is(&v, host, false); // "null" has no "://"
}

bool qbweb_origin_is(const string_reference* url, const string_reference* host, bool path)
{
    const char* end = url->ref + url->size;
    const char* scheme_end = string_find(url->ref, end, "://", 3);
    if (scheme_end == nullptr)
        return false;
    const char* authority = scheme_end + 3;
    const char* stop = path ? string_find(authority, end, "/", 1) : nullptr;
    size_t length = static_cast<size_t>((stop != nullptr ? stop : end) - authority);
    return host->size == length && string_same_ignoring_case(host->ref, authority, length);
}
