// reply.cpp - reply framing: the status line and Server line of every reply
// head, the status texts, the HTML error page, and sending a piece whole.
#include "http/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr char SERVER_LINE[] = "Server: Quibel's Web Server\r\n";
constexpr size_t SERVER_LINE_LENGTH = sizeof SERVER_LINE - 1;
static_assert(SERVER_LINE_LENGTH == 29, "the Server line is 29 characters");

constexpr char PAGE_TEMPLATE[] =
    "<html><head><title>%d %s</title></head><body style=\"font-family: Arial\">"
    "<h1 style=\"color:#0040F0\">%d %s</h1><hr><p>Sorry, I have tried my best... "
    ":'(</p></body></html>";
static_assert(sizeof PAGE_TEMPLATE - 1 == 167, "the page template is 167 characters");

// Reply heads and pages are built in 256-byte buffers: the longest page is
// 199 characters (413), the longest error head 84.
constexpr size_t REPLY_BUFFER = 256;

struct status_text {
    int code;
    const char* text;
};

constexpr status_text STATUS_TEXTS[] = {
    {200, "OK"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Access Denied"},
    {413, "Request too large"},
    {501, "Not Implemented"},
};
static_assert(sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0] == 6, "one row per status code");

} // namespace

int qbweb_reply_head(char* d, int code, const char* msg)
{
    int n = snprintf(d, REPLY_BUFFER, "HTTP/1.1 %d %s\r\n", code, msg);
    if (n < 0 || static_cast<size_t>(n) + SERVER_LINE_LENGTH >= REPLY_BUFFER)
        n = 0; // unreachable with the server's texts; keeps the buffer bound
    memcpy(d + n, SERVER_LINE, sizeof SERVER_LINE);
    return n + static_cast<int>(SERVER_LINE_LENGTH);
}

const char* qbweb_code_message(int code)
{
    for (const status_text& s : STATUS_TEXTS)
        if (s.code == code)
            return s.text;
    return "Unknown";
}

int qbweb_error_page(socket_data* d, int code)
{
    const char* text = qbweb_code_message(code);
    char page[REPLY_BUFFER];
    int page_length = snprintf(page, sizeof page, PAGE_TEMPLATE, code, text, code, text);
    char head[REPLY_BUFFER];
    int head_length = qbweb_reply_head(head, code, text);
    head_length += snprintf(head + head_length, sizeof head - static_cast<size_t>(head_length),
                            "%s: %d\r\n\r\n", "Content-Length", page_length);

    ssize_t sent_head = qbweb_send(d->sock, head, static_cast<size_t>(head_length));
    if (sent_head <= 0)
        return -1;
    ssize_t sent_page = qbweb_send(d->sock, page, static_cast<size_t>(page_length));
    if (sent_page <= 0)
        return -1;
    return static_cast<int>(sent_head + sent_page);
}

ssize_t qbweb_send(int sock, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    size_t left = len;
    while (left > 0) {
        ssize_t n = send(sock, p, left, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1; // peer gone, reset, or no progress within the send time-out
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}
