// log.cpp - the system log: the lines that a board's owner reads with
// logread or journalctl. Each line is one datagram "<PRI>qbweb: text" to the
// log socket, the form that every syslog daemon takes (the daemon adds the
// time itself when none is given); the C library's syslog is not used, as it
// would link the time zone and date formatting in. A line that cannot be
// sent is dropped: the server never waits on the log.
#include "server/server.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "http/http.h"

bool g_access_log;

void log_line(int priority, const char* text)
{
    char datagram[QBWEB_LOG_LINE_MAX];
    size_t n = qbweb_format(datagram, sizeof datagram, "<%d>qbweb: %s", priority, text);
    if (datagram[n - 1] == '\n')
        --n; // the log keeps lines, not line ends
    // With the access log on, one socket stays open for every line; else
    // each line opens its own, so that no descriptor is held for the log.
    static int kept = -1;
    int sock = kept >= 0 ? kept : socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    sockaddr_un to;
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, QBWEB_LOG_SOCKET_PATH, QBWEB_LOG_SOCKET_SIZE); // with its zero
    socklen_t size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + QBWEB_LOG_SOCKET_SIZE);
    (void)sendto(sock, datagram, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), size);
    // Nothing to report: the line is dropped when no daemon takes it.
    if (QBWEB_ACCESS_LOG && g_access_log)
        kept = sock;
    else
        (void)close(sock);
}

void log_start(bool signin)
{
    char line[QBWEB_LOG_LINE_MAX - 32];
    (void)qbweb_format(line, sizeof line, "started on port %u, root %s%s%s", g_set.port, g_set.base,
                       signin ? ", sign-in on" : "", g_access_log ? ", access log on" : "");
    log_line(QBWEB_LOG_NOTICE, line);
}

namespace {

// Writes the client's address of sock at d: a.b.c.d for IPv4 (also when it
// came as ::ffff:a.b.c.d), eight hexadecimal groups for IPv6, "-" when the
// socket has no peer any more. Returns the end of what was written.
char* address_write(char* d, int sock)
{
    sockaddr_in6 peer;
    socklen_t size = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        *d = '-';
        return d + 1;
    }
    const uint8_t* b = peer.sin6_addr.s6_addr;
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (peer.sin6_family == AF_INET || memcmp(b, MAPPED, sizeof MAPPED) == 0) {
        if (peer.sin6_family == AF_INET)
            b = static_cast<const uint8_t*>(
                static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr));
        else
            b += 12;
        for (int i = 0; i < 4; ++i) {
            d += string_write_decimal(d, b[i]);
            *d++ = '.';
        }
        return d - 1;
    }
    static const char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 16; i += 2) {
        unsigned int group = static_cast<unsigned int>(b[i] << 8 | b[i + 1]);
        bool digits = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned int digit = group >> shift & 15u;
            if (digit != 0 || digits || shift == 0) {
                *d++ = HEX[digit];
                digits = true;
            }
        }
        *d++ = ':';
    }
    return d - 1;
}

} // namespace

void log_reply(const socket_data* d)
{
    if (!g_access_log)
        return;
    // address "request line" status bytes, the request line cut short to
    // fit, as a daemon's line is anyway.
    char line[QBWEB_LOG_LINE_MAX - 32];
    constexpr size_t ADDRESS_MAX = 39;     // eight groups of four and seven colons
    constexpr size_t END_MAX = 3 + 20 + 6; // the quote, status and bytes with their spaces, zero
    char* p = address_write(line, d->sock);
    *p++ = ' ';
    *p++ = '"';
    const char* request = d->head;
    size_t length = 0; // of the request line
    size_t room = sizeof line - ADDRESS_MAX - 2 - END_MAX;
    while (length < d->used && length < room && request[length] != '\r' &&
           request[length] != '\n') {
        unsigned char c = static_cast<unsigned char>(request[length++]);
        *p++ = c < ' ' || c == 0x7f || c == '"' ? '?' : static_cast<char>(c); // one plain line
    }
    *p++ = '"';
    *p++ = ' ';
    const char* status = g_reply_tally.status[0] != '\0' ? g_reply_tally.status : "-";
    size_t status_length = strlen(status);
    memcpy(p, status, status_length);
    p += status_length;
    *p++ = ' ';
    p += string_write_decimal(p, static_cast<int64_t>(g_reply_tally.bytes));
    *p = '\0';
    log_line(QBWEB_LOG_INFO, line);
    g_reply_tally = reply_tally{};
}
