// reply.cpp - reply framing: the status line and Server line of every reply
// head, the status texts, the HTML error page, the framed reply of a device
// function, and sending a piece whole.
// The error replies of the server's own codes are built at compile time and
// the head of a file reply needs only its length written, so no request is
// answered through printf; a code outside the table, which the server never
// sends, has its reply built by the same function when it is asked for.
#include "http/http.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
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

// The reason phrases of framed replies, as HTTP names them. The server's own
// pages keep the texts above (405 there reads "Access Denied"), byte for byte.
constexpr status_text REPLY_TEXTS[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {413, "Content Too Large"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};
// The longest phrase, which sizes the head buffer of a framed reply.
constexpr size_t REPLY_TEXT_MAX = 21;

constexpr bool texts_fit(size_t max)
{
    for (const status_text& s : REPLY_TEXTS) {
        size_t n = 0;
        while (s.text[n] != '\0')
            ++n;
        if (n > max)
            return false;
    }
    return true;
}
static_assert(texts_fit(REPLY_TEXT_MAX), "every reason phrase fits REPLY_TEXT_MAX");

// The text of code in table, or "Unknown".
template <size_t N>
constexpr const char* text_of(const status_text (&table)[N], int code)
{
    for (const status_text& s : table)
        if (s.code == code)
            return s.text;
    return "Unknown";
}

constexpr const char* status_text_of(int code) { return text_of(STATUS_TEXTS, code); }

// Writes the decimal digits of value at d, a minus sign first when it is
// negative, and returns the characters written (at most 20); no zero.
constexpr size_t decimal_write(char* d, int64_t value)
{
    char digits[20] = {};
    size_t n = 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        // One long division by 10 in 32-bit steps (the high word, then 16
        // bits at a time with the remainder carried), so that a 32-bit
        // board links no 64-bit division routine for it.
        uint32_t high = static_cast<uint32_t>(magnitude >> 32);
        uint32_t low = static_cast<uint32_t>(magnitude);
        uint32_t middle = (high % 10) << 16 | low >> 16;
        uint32_t bottom = (middle % 10) << 16 | (low & 0xFFFFu);
        digits[n++] = static_cast<char>('0' + bottom % 10);
        magnitude = static_cast<uint64_t>(high / 10) << 32 | (middle / 10) << 16 | bottom / 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        d[length++] = '-';
    while (n > 0)
        d[length++] = digits[--n];
    return length;
}

constexpr size_t text_write(char* d, const char* text)
{
    size_t n = 0;
    for (; text[n] != '\0'; ++n)
        d[n] = text[n];
    return n;
}

// The status line and the Server line at d, zero-terminated; returns the
// length without the zero.
constexpr size_t head_start_write(char* d, int code, const char* msg)
{
    size_t n = text_write(d, "HTTP/1.1 ");
    n += decimal_write(d + n, code);
    d[n++] = ' ';
    n += text_write(d + n, msg);
    n += text_write(d + n, "\r\n");
    n += text_write(d + n, SERVER_LINE);
    d[n] = '\0';
    return n;
}

// The head of a reply up to its length: the status line, the Server line,
// the lines of before, then "Content-Length" with length; zero-terminated.
// Returns the length without the zero. Every reply that carries a length
// is framed here.
constexpr size_t head_length_write(char* d, int code, const char* msg, const char* before,
                                   int64_t length)
{
    size_t n = head_start_write(d, code, msg);
    n += text_write(d + n, before);
    n += text_write(d + n, "Content-Length: ");
    n += decimal_write(d + n, length);
    n += text_write(d + n, "\r\n");
    d[n] = '\0';
    return n;
}

// The longest error head and page: 413's among the server's own codes; a
// code of eleven characters with "Unknown" (INT_MIN) needs 82 and 195.
constexpr size_t ERROR_HEAD_MAX = 84;
constexpr size_t ERROR_PAGE_MAX = 199;

// The complete error reply for one code, head and page, as the page template
// filled in by printf's rules would read.
struct error_reply {
    int code;
    uint8_t head_length;
    uint8_t page_length;
    char head[ERROR_HEAD_MAX + 1];
    char page[ERROR_PAGE_MAX + 1];
};

constexpr error_reply error_reply_make(int code)
{
    const char* text = status_text_of(code);
    error_reply r = {code, 0, 0, {}, {}};
    size_t n = 0;
    bool number = true; // the placeholders alternate: %d, %s, %d, %s
    for (const char* t = PAGE_TEMPLATE; *t != '\0'; ++t) {
        if (t[0] == '%' && (t[1] == 'd' || t[1] == 's')) {
            n += number ? decimal_write(r.page + n, code) : text_write(r.page + n, text);
            number = !number;
            ++t;
        } else {
            r.page[n++] = *t;
        }
    }
    r.page[n] = '\0';
    size_t h = head_length_write(r.head, code, text, "", static_cast<int64_t>(n));
    h += text_write(r.head + h, "\r\n");
    r.head[h] = '\0';
    r.page_length = static_cast<uint8_t>(n);
    r.head_length = static_cast<uint8_t>(h);
    return r;
}

// Every error reply of the server's own codes, built once by the compiler.
// A write past the arrays would be no constant expression, so these also
// prove the sizes above.
constexpr error_reply ERROR_REPLIES[] = {
    error_reply_make(403), error_reply_make(404), error_reply_make(405),
    error_reply_make(413), error_reply_make(501),
};
static_assert(ERROR_REPLIES[1].page_length == 183 && ERROR_REPLIES[1].head_length == 76,
              "the 404 reply is a 76-character head and a 183-character page");
static_assert(ERROR_REPLIES[3].page_length == 199 && ERROR_REPLIES[3].head_length == 84,
              "the 413 reply is the longest: an 84-character head and a 199-character page");
// Any other code fits too: these are the longest numbers an int can hold.
static_assert(error_reply_make(INT_MIN).page_length == 195 &&
                  error_reply_make(INT_MIN).head_length == 82,
              "the reply for INT_MIN fits");
static_assert(error_reply_make(INT_MAX).page_length == 193, "the reply for INT_MAX fits");

// The head of a file reply up to its length value, built once by the
// compiler; the value and FILE_HEAD_END follow it.
struct file_head_start {
    size_t length;
    char text[64]; // the 62 characters and the zero
};

constexpr file_head_start file_head_start_make()
{
    file_head_start r = {0, {}};
    r.length = head_start_write(r.text, 200, "OK");
    r.length += text_write(r.text + r.length, "Content-Length: ");
    return r;
}

constexpr file_head_start FILE_HEAD_START = file_head_start_make();
static_assert(FILE_HEAD_START.length == 46 + 16, "status line, Server line, length name");
constexpr char FILE_HEAD_END[] = "\r\nConnection: close\r\n\r\n";

// Sends a head and then its body, each whole; an empty body is no send.
int head_body_send(int sock, const char* head, size_t head_length, const char* body,
                   size_t body_length)
{
    ssize_t sent_head = qbweb_send(sock, head, head_length);
    if (sent_head <= 0)
        return -1;
    if (body_length == 0)
        return static_cast<int>(sent_head);
    ssize_t sent_body = qbweb_send(sock, body, body_length);
    if (sent_body <= 0)
        return -1;
    return static_cast<int>(sent_head + sent_body);
}

constexpr char TYPE_LINES[][33] = {
    "Content-Type: text/plain\r\n",       // QBWEB_TYPE_TEXT
    "Content-Type: application/json\r\n", // QBWEB_TYPE_JSON
};
constexpr char REPLY_HEAD_END[] = "Cache-Control: no-store\r\n";
constexpr char REPLY_CLOSE[] = "Connection: close\r\n\r\n";

// The head of a framed reply without extra lines: "HTTP/1.1 ", a code of at
// most 11 characters, a space, the phrase and CR LF; the Server line; the
// longer type line; the length line with up to 20 digits; the two lines at
// the end.
constexpr size_t REPLY_HEAD_MAX = 9 + 11 + 1 + REPLY_TEXT_MAX + 2 + SERVER_LINE_LENGTH +
                                  (sizeof TYPE_LINES[1] - 1) + 16 + 20 + 2 +
                                  (sizeof REPLY_HEAD_END - 1) + (sizeof REPLY_CLOSE - 1);
static_assert(REPLY_HEAD_MAX == 189, "a framed head without extra lines is at most 189 characters");

} // namespace

int qbweb_reply_head(char* d, int code, const char* msg)
{
    // "HTTP/1.1 ", at most 11 characters of code, a space, msg (at most 200
    // characters), CR LF, the Server line and its zero: at most 253 bytes.
    return static_cast<int>(head_start_write(d, code, msg));
}

size_t qbweb_file_head(char* d, int64_t size)
{
    memcpy(d, FILE_HEAD_START.text, FILE_HEAD_START.length);
    size_t n = FILE_HEAD_START.length;
    n += decimal_write(d + n, size);
    memcpy(d + n, FILE_HEAD_END, sizeof FILE_HEAD_END); // with its zero
    return n + sizeof FILE_HEAD_END - 1;
}

size_t qbweb_decimal_write(char* d, int64_t value) { return decimal_write(d, value); }

size_t qbweb_vformat(char* out, size_t size, const char* format, va_list args)
{
    size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        char digits[20];
        const char* piece = p;
        size_t length = 1;
        if (p[0] == '%' && p[1] == 's') {
            piece = va_arg(args, const char*);
            length = strlen(piece);
            ++p;
        } else if (p[0] == '%' && (p[1] == 'd' || p[1] == 'u')) {
            piece = digits;
            int64_t value = p[1] == 'd' ? static_cast<int64_t>(va_arg(args, int))
                                        : static_cast<int64_t>(va_arg(args, unsigned int));
            length = decimal_write(digits, value);
            ++p;
        }
        if (length > size - 1 - n)
            length = size - 1 - n;
        memcpy(out + n, piece, length);
        n += length;
    }
    out[n] = '\0';
    return n;
}

size_t qbweb_format(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = qbweb_vformat(out, size, format, args);
    va_end(args);
    return n;
}

const char* qbweb_code_message(int code) { return status_text_of(code); }

const char* qbweb_reply_message(int code) { return text_of(REPLY_TEXTS, code); }

int qbweb_reply(socket_data* d, int code, qbweb_content_type type, const char* extra,
                const char* body, size_t length)
{
    size_t extra_length = extra != nullptr ? strlen(extra) : 0;
    if (extra_length > QBWEB_REPLY_EXTRA_MAX)
        return -1;
    char head[REPLY_HEAD_MAX + QBWEB_REPLY_EXTRA_MAX + 1];
    const char* type_line = TYPE_LINES[type == QBWEB_TYPE_JSON ? 1 : 0];
    size_t n = head_length_write(head, code, qbweb_reply_message(code), type_line,
                                 static_cast<int64_t>(length));
    memcpy(head + n, REPLY_HEAD_END, sizeof REPLY_HEAD_END - 1);
    n += sizeof REPLY_HEAD_END - 1;
    if (extra_length != 0)
        memcpy(head + n, extra, extra_length);
    n += extra_length;
    memcpy(head + n, REPLY_CLOSE, sizeof REPLY_CLOSE - 1);
    n += sizeof REPLY_CLOSE - 1;
    return head_body_send(d->sock, head, n, body, length);
}

int qbweb_error_page(socket_data* d, int code)
{
    for (const error_reply& r : ERROR_REPLIES)
        if (r.code == code)
            return head_body_send(d->sock, r.head, r.head_length, r.page, r.page_length);
    // Any other code, which the server itself never sends, is built here.
    const error_reply r = error_reply_make(code);
    return head_body_send(d->sock, r.head, r.head_length, r.page, r.page_length);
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
