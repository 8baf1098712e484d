// filter_fuzz.cpp - the whole request filter on a complete request, over a
// socket pair, with a small document root (files, a subdirectory, a FIFO)
// and the registered functions plus two test functions. Exactly one reply
// must come out, and it must be the one the request calls for: the error
// page byte for byte, a file reply whose 200 head announces the bytes that
// follow (the file itself), the called function's text and nothing else, or
// gpio's framed JSON reply with a status its request can get. Built with the
// web interface option, a file reply must be the one that the plain reading
// of the option's rules gives: the .gz or the file, its type, Last-Modified,
// or 304.
// The record is made as the connection loop makes it, lingers when the
// input holds bytes beyond the request, and is removed as the loop removes
// it, so a leak or a second release of content storage shows too.
#include "fuzz_support.h"

#include "functions/functions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qbweb_fuzz;

namespace {

string_hash* funcs;
linear_hash* socks;
std::string root;

// What the test functions saw and sent in the current input.
struct call_record {
    int calls = 0;
    bool had_pa = false;
    string_reference pa = {nullptr, 0};
    std::string sent;
};
call_record called;

int record_call(socket_data* d, string_reference* pa, const char* name)
{
    ++called.calls;
    called.had_pa = pa != nullptr;
    if (pa != nullptr)
        called.pa = *pa;
    // The name, then the parameters' size and their first bytes: a reply
    // small enough for the socket pair's buffer, since nobody reads it yet.
    called.sent = std::string(name) + ":";
    if (pa == nullptr)
        called.sent += "null";
    else if (pa->size != 0 || pa->ref != nullptr)
        called.sent +=
            std::to_string(pa->size) + ":" + std::string(pa->ref, pa->size < 64 ? pa->size : 64);
    else
        called.sent += "0:";
    return static_cast<int>(qbweb_send(d->sock, called.sent.data(), called.sent.size()));
}

int echo(socket_data* d, string_reference* pa) { return record_call(d, pa, "echo"); }
int longest(socket_data* d, string_reference* pa) { return record_call(d, pa, "longest"); }
constexpr char LONGEST_NAME[] = "abcdefghijklmnopqrstuvwxyz01234"; // 31 characters
static_assert(sizeof LONGEST_NAME - 1 == QBWEB_NAME_MAX, "the longest name dispatch takes");

void file_put(const std::string& name, const std::string& body)
{
    FILE* f = fopen((root + name).c_str(), "wb");
    fuzz_check(f != nullptr, "cannot write the document root");
    fuzz_check(fwrite(body.data(), 1, body.size(), f) == body.size(), "short write");
    fclose(f);
}

void root_remove() { std::filesystem::remove_all(root); }

void time_set(const char* name, int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    fuzz_check(utimensat(AT_FDCWD, (root + name).c_str(), times, 0) == 0, "utimensat");
}

void root_make()
{
    char dir[] = "/tmp/qbweb-fuzz-root-XXXXXX";
    fuzz_check(mkdtemp(dir) != nullptr, "mkdtemp");
    root = dir;
    atexit(root_remove);
    std::string piece(QBWEB_PIECE_SIZE, 'p');
    std::string longer;
    for (int i = 0; i < 9000; ++i)
        longer += static_cast<char>('a' + i % 26);
    file_put("/index.html", "<html>index</html>\n");
    file_put("/a.txt", "alpha\n");
    file_put("/empty", "");
    file_put("/piece", piece);
    file_put("/longer", longer);
    file_put("/q?x=1", "a file whose name holds a query\n");
    file_put("/%20", "percent twenty\n");
    fuzz_check(mkdir((root + "/sub").c_str(), 0755) == 0, "mkdir");
    file_put("/sub/b.txt", "beta in a subdirectory\n");
    file_put("/sub/index.html", "sub index\n");
    fuzz_check(mkfifo((root + "/fifo").c_str(), 0644) == 0, "mkfifo");
    // For the web interface option: a file with its .gz, a .gz alone, a
    // folder named like a .gz, and a time that an HTTP date can not write.
    file_put("/a.css", "p { color: teal }\n");
    file_put("/a.css.gz", "the gzipped a.css\n");
    file_put("/only.js.gz", "the gzipped only.js\n");
    file_put("/d.svg", "<svg/>\n");
    fuzz_check(mkdir((root + "/d.svg.gz").c_str(), 0755) == 0, "mkdir");
    file_put("/far.txt", "from the year 10000\n");
    for (const char* name : {"/index.html", "/a.txt", "/a.css", "/d.svg"})
        time_set(name, 784111777); // Sun, 06 Nov 1994 08:49:37 GMT
    for (const char* name : {"/a.css.gz", "/only.js.gz"})
        time_set(name, 784111837); // a minute later
    time_set("/far.txt", 253402300800);
}

// The regular file name, read whole, and its modification time; false
// when it is no regular file that can be opened.
bool regular_read(const std::string& name, std::string* body, int64_t* mtime)
{
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    ssize_t n;
    while (regular && (n = read(fd, buf, sizeof buf)) > 0)
        body->append(buf, static_cast<size_t>(n));
    close(fd);
    *mtime = static_cast<int64_t>(st.st_mtime);
    return regular;
}

// The file the static file service should send for target, read the way it
// opens it; false when it should answer 404.
bool file_for(const std::string& target, std::string* body)
{
    int64_t mtime = 0;
    return regular_read(root + (target == "/" ? std::string("/index.html") : target), body, &mtime);
}

// The reply of the web interface option for the file target names, asked
// for with the head text text; false when it should answer 404.
bool web_reply_for(const std::string& target, const std::string& text, std::string* reply)
{
    std::string name = root + (target == "/" ? std::string("/index.html") : target);
    std::string body;
    int64_t mtime = 0;
    bool gz = gzip_model(text) != 0 && regular_read(name + ".gz", &body, &mtime);
    if (!gz && !regular_read(name, &body, &mtime))
        return false;
    std::string modified;
    time_t t = static_cast<time_t>(mtime);
    struct tm parts = {};
    if (gmtime_r(&t, &parts) != nullptr && parts.tm_year + 1900 >= 0 &&
        parts.tm_year + 1900 <= 9999) {
        char date[64];
        char weekday[8];
        char month[8];
        strftime(weekday, sizeof weekday, "%a", &parts);
        strftime(month, sizeof month, "%b", &parts);
        snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, parts.tm_mday,
                 month, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
        modified = std::string("Last-Modified: ") + date + "\r\n";
    }
    std::string vary = gz ? "Vary: Accept-Encoding\r\n" : "";
    int64_t since = 0;
    if (!modified.empty() && modified_since_model(text, &since) && mtime <= since) {
        *reply = "HTTP/1.1 304 Not Modified\r\nServer: Quibel's Web Server\r\n" + vary + modified +
                 "Connection: close\r\n\r\n";
        return true;
    }
    std::string type = type_model(name);
    if (!type.empty())
        type = "Content-Type: " + type + "\r\nX-Content-Type-Options: nosniff\r\n";
    *reply = "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n" + type +
             (gz ? "Content-Encoding: gzip\r\n" : "") + vary + modified +
             "Connection: close\r\n\r\n" + body;
    return true;
}

// The value of a hexadecimal digit, or -1.
int hex_model(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The head of a reply: up to its empty line.
std::string head_of(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(0, end + 4);
}

// The web interface option's reply to a GET of the file target (as the
// request line has it) with the head text text: the query dropped, %XX
// decoded (403 for a decoded '/' or zero byte, or a decoded ".."), a name
// ending in '/' served by its index.html, a folder's name redirected.
// *ranged is true when the head may name a Range, whose reply is then
// checked apart.
std::string web_file_model(const std::string& target, const std::string& text, bool* ranged)
{
    std::string head_text = text.substr(0, text.find("\r\n\r\n"));
    std::string lower = head_text;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    *ranged = lower.find("\nrange") != std::string::npos;
    std::string raw = target.substr(0, target.find('?'));
    if (raw.empty() || raw[0] != '/')
        return error_reply(403);
    if (root.size() + raw.size() + sizeof "/index.html" > PATH_MAX)
        return error_reply(404); // no room for the name and an index.html: none can be opened
    std::string name;
    for (size_t i = 0; i < raw.size(); ++i) {
        int high = raw[i] == '%' && i + 2 < raw.size() ? hex_model(raw[i + 1]) : -1;
        int low = high >= 0 ? hex_model(raw[i + 2]) : -1;
        if (low < 0) {
            name += raw[i];
            continue;
        }
        char c = static_cast<char>(high * 16 + low);
        if (c == '/' || c == '\0')
            return error_reply(403);
        name += c;
        i += 2;
    }
    if (name.find("..") != std::string::npos)
        return error_reply(403);
    if (name.back() == '/')
        name += "index.html";
    std::string reply;
    if (web_reply_for(name, text, &reply))
        return reply;
    struct stat st;
    if (stat((root + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "HTTP/1.1 301 Moved Permanently\r\nServer: Quibel's Web Server\r\nLocation: " + raw +
               "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return error_reply(404);
}

std::string file_reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool is_gpio_text(const std::string& reply)
{
    static const char* const TEXTS[] = {
        "update gpio 0 direction failed.",   "Invalid parameter.",
        "update gpio 0 value to 1 success.", "update gpio 0 value to 1 failed.",
        "update gpio 0 value to 0 success.", "update gpio 0 value to 0 failed.",
    };
    for (const char* t : TEXTS)
        if (reply == t)
            return true;
    return false;
}

// Checks a reply of the gpio function: one framed JSON reply whose length is
// its body's. No line is exported here, so a GET can only read the state
// (200), be refused for its Host (403) or for its parameters (405), and a
// POST can change nothing: 400, 403, 404 or 409. A GET that waits for the
// state it names gets nothing from the function when that is the state
// now ("-": the loop answers it later), else the state, or 503 when enough
// clients wait already.
void check_gpio(bool post, const string_reference* pa, const std::string& reply)
{
    bool waits = !post && pa != nullptr && pa->size >= 5 && memcmp(pa->ref, "wait=", 5) == 0;
    if (reply.empty()) {
        fuzz_check(waits && pa->size == 6 && pa->ref[5] == '-',
                   "gpio held a request that names another state");
        return;
    }
    size_t end = reply.find("\r\n\r\n");
    fuzz_check(end != std::string::npos, "gpio's reply has no empty line");
    std::string head = reply.substr(0, end + 2);
    std::string body = reply.substr(end + 4);
    fuzz_check(head.compare(0, 9, "HTTP/1.1 ") == 0 && head.size() > 12,
               "gpio sent no status line");
    int code = atoi(head.substr(9, 3).c_str());
    std::string expected = std::string("HTTP/1.1 ") + std::to_string(code) + " " +
                           qbweb_reply_message(code) +
                           "\r\nServer: Quibel's Web Server\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
                           (code == 405   ? "Allow: POST\r\n"
                            : code == 503 ? "Retry-After: 1\r\n"
                                          : "") +
                           "Connection: close\r\n";
    fuzz_check(head == expected, "gpio's head is not a framed reply of its body");
    fuzz_check(body.size() >= 2 && body.front() == '{' && body.back() == '}',
               "gpio's body is no object");
    bool parameters = pa != nullptr && pa->size != 0;
    if (post)
        fuzz_check(code == 400 || code == 403 || code == 404 || code == 409,
                   "a POST to gpio got another status");
    else
        fuzz_check(code == 403 || code == (parameters && !waits ? 405 : 200) ||
                       (waits && code == 503),
                   "a GET of gpio got another status");
    if (code == 200)
        fuzz_check(body == "{\"lines\":[{\"line\":0,\"exported\":false,\"direction\":null,"
                           "\"value\":null,\"interface\":\"sysfs\",\"chip\":null,\"offset\":null,"
                           "\"name\":null,\"consumer\":null}],\"state\":\"-\"}",
                   "gpio's state is not that of an unexported line");
}

// Checks the reply of a request routed to the function named by the piece
// name, with parameters pa (null for none).
void check_function(const std::string& text, const piece& name, const string_reference* pa,
                    const std::string& reply)
{
    std::string n = text.substr(name.at, name.size);
    if (n.size() > QBWEB_NAME_MAX) {
        fuzz_check(reply == error_reply(403), "a long name did not get 403");
        fuzz_check(called.calls == 0, "a function ran for a long name");
        return;
    }
    if (n == "gpio0ctrl") {
        fuzz_check(is_gpio_text(reply), "gpio0ctrl's reply is not one of its texts");
        return;
    }
    if (n == "gpio") {
        check_gpio(text.compare(0, 4, "POST") == 0, pa, reply);
        return;
    }
    if (n != "echo" && n != LONGEST_NAME) {
        fuzz_check(reply == error_reply(404), "an unknown name did not get 404");
        fuzz_check(called.calls == 0, "a function ran for an unknown name");
        return;
    }
    fuzz_check(called.calls == 1, "the function was not called exactly once");
    fuzz_check(reply == called.sent, "something besides the function's text was sent");
    fuzz_check(called.had_pa == (pa != nullptr), "parameters given where none were, or lost");
    if (pa != nullptr)
        fuzz_check(called.pa.ref == pa->ref && called.pa.size == pa->size,
                   "the function got other parameters");
}

// The one reply that the request calls for, checked against reply: head is
// where the record's head was, text its head text, fields the record as the
// filter had it.
void check_reply(char* head, const socket_data& fields, const std::string& text,
                 const std::string& reply)
{
    if (text.compare(0, 3, "GET") == 0) {
        decoded want = decode_model(text, 4, false);
        if (want.result == QBWEB_DECODE_FILE) {
            fuzz_check(called.calls == 0, "a function ran for a file");
            std::string target = text.substr(want.fn.at, want.fn.size);
            std::string body;
            std::string web;
            bool ranged = false;
            if (QBWEB_WEB_UI)
                web = web_file_model(target, text, &ranged);
            if (QBWEB_WEB_UI && ranged && reply != web)
                fuzz_check(reply.compare(0, 13, "HTTP/1.1 206 ") == 0 ||
                               reply.compare(0, 13, "HTTP/1.1 416 ") == 0,
                           "a request with a Range got neither the whole reply, 206 nor 416");
            else if (QBWEB_WEB_UI)
                fuzz_check(reply == web, "the file reply is not the one the option calls for");
            else if (target.find("..") != std::string::npos || target[0] != '/')
                fuzz_check(reply == error_reply(403), "a target outside the root did not get 403");
            else if (file_for(target, &body))
                fuzz_check(reply == file_reply(body), "the file reply is not the file");
            else
                fuzz_check(reply == error_reply(404), "a missing file did not get 404");
        } else if (want.result == QBWEB_DECODE_FUNCTION) {
            check_function(text, want.fn, nullptr, reply);
        } else if (want.result == QBWEB_DECODE_PARAMETERS) {
            string_reference pa = {head + want.pa.at, static_cast<unsigned int>(want.pa.size)};
            check_function(text, want.fn, &pa, reply);
        } else {
            fuzz_check(reply == error_reply(404), "an unusable GET line did not get 404");
        }
    } else if (text.compare(0, 4, "POST") == 0) {
        decoded want = decode_model(text, 5, true);
        if (want.result == QBWEB_DECODE_PARAMETERS) {
            string_reference pa = {fields.body, fields.recv};
            check_function(text, want.fn, &pa, reply);
        } else {
            fuzz_check(reply == error_reply(404), "a POST to no function did not get 404");
        }
    } else if (QBWEB_WEB_UI && text.compare(0, 4, "HEAD") == 0) {
        // The option's HEAD of a file: the head of its GET, Range unread.
        decoded want = decode_model(text, 5, false);
        bool ranged = false;
        std::string get = want.result == QBWEB_DECODE_FILE
                              ? web_file_model(text.substr(want.fn.at, want.fn.size), text, &ranged)
                              : error_reply(501);
        fuzz_check(reply == head_of(get), "a HEAD did not get its GET's head");
    } else {
        fuzz_check(reply == error_reply(501), "another method did not get 501");
    }
}

std::string read_until_end(int fd)
{
    std::string all;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // gpio0ctrl runs thousands of times a second here: never where it would
    // switch a real line.
    fuzz_check(access(QBWEB_GPIO0_DIRECTION, F_OK) != 0,
               "GPIO line 0 is exported on this machine; the harness will not drive it");
    for (size_t i = 0; i < QBWEB_GPIO_LINE_COUNT; ++i) // gpio's lines likewise
        fuzz_check(access((std::string(QBWEB_GPIO_SYSFS) + "/gpio" + QBWEB_GPIO_LINES[i]).c_str(),
                          F_OK) != 0,
                   "a line of the gpio function is exported on this machine");
    fuzz_check(access("/dev/gpiochip0", F_OK) != 0,
               "this machine has a GPIO chip; the harness will not hold its lines");
    root_make();
    g_set.base = root.c_str();
    funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
    socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
    fuzz_check(funcs != nullptr && socks != nullptr, "tables");
    fuzz_check(functions_register(funcs) == 0, "functions_register");
    fuzz_check(string_hash_set(funcs, "echo", reinterpret_cast<uchar*>(echo)) != nullptr, "echo");
    fuzz_check(string_hash_set(funcs, LONGEST_NAME, reinterpret_cast<uchar*>(longest)) != nullptr,
               "longest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    uchar* slot = linear_hash_set(socks, static_cast<unsigned int>(pair[0]));
    fuzz_check(slot != nullptr, "a slot is free");
    memset(slot, 0, socks->unit);
    socket_data* d = static_cast<socket_data*>(static_cast<void*>(slot));
    d->sock = pair[0];

    bool queued = false;
    if (!record_fill(d, data, size, &queued)) {
        // The loop would wait for more, or answer 413 itself.
        socketdata_remove(socks, pair[0]);
        close(pair[1]);
        return 0;
    }
    static char before[QBWEB_HEAD_SIZE];
    memcpy(before, d->head, sizeof d->head);
    socket_data fields = *d;
    std::string text = head_text(d);
    called = call_record();

    // The client has sent all it ever will: a function that waits for more
    // (gpio, for content whose length only it reads) sees the end at once.
    fuzz_check(shutdown(pair[1], SHUT_WR) == 0, "shutdown");
    head_poison(d);
    int result = qbweb_filter(funcs, d);
    head_unpoison(d);

    fuzz_check(result == 0, "the filter did not return 0");
    fuzz_check(memcmp(before, d->head, sizeof d->head) == 0, "head changed");
    // A file body too large to go with its head went into the sending
    // phase, which gives the content storage back; here the socket pair
    // took all of it at once.
    bool body_went = d->way != SOCKETDATA_WAY_NONE;
    fuzz_check(socketdata_phase(d) != SOCKETDATA_SENDING, "a small file body left in flight");
    fuzz_check(d->used == fields.used && d->sock == fields.sock && d->linger == 0 &&
                   d->linger_end == 0 &&
                   (body_went ? d->body == nullptr && d->size == 0 && d->recv == 0
                              : d->size == fields.size && d->recv == fields.recv &&
                                    d->body == fields.body),
               "the record changed");
    // Bytes beyond the request would still be queued in the socket: the
    // loop lets such a connection linger, which releases content storage
    // at once, before the removal releases it again.
    if (queued) {
        socketdata_linger(d, QBWEB_LINGER_BYTES, 0);
        fuzz_check(d->body == nullptr && d->linger == QBWEB_LINGER_BYTES,
                   "lingering kept content storage");
    }
    // Removal as the loop does it: the socket closed, content storage
    // released (a leak shows at the end of this input), the slot free.
    socketdata_remove(socks, pair[0]);
    fuzz_check(linear_hash_get(socks, static_cast<unsigned int>(pair[0])) == nullptr,
               "the slot still holds the connection");
    std::string reply = read_until_end(pair[1]);
    close(pair[1]);
    check_reply(d->head, fields, text, reply);
    return 0;
}
