// file.cpp - the static file service. The file is opened once: its type and
// length are taken from the opened file itself, and the same descriptor is
// read to send it, so nothing can change between measuring and sending. The
// body goes out by sendfile, the kernel moving the file's pages to the
// socket without a copy through the server; a file that the kernel will not
// send that way is read and sent in pieces instead. With the web interface
// option the file may be the name's .gz, its head carries the lines of
// http/web.cpp, and an unchanged file gets 304.
#include "http/http.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr char INDEX[] = "/index.html";

// Opens path read-only without blocking (a FIFO would otherwise wait for a
// writer for ever) and without taking it as a controlling terminal. Returns
// the descriptor of a regular file and its status in *st, or -1.
int regular_open(const char* path, struct stat* st)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        (void)close(fd); // a directory, FIFO or device is never served
        return -1;
    }
    return fd;
}

// The file that a reply of the web interface option sends for the name of
// length characters in a buffer of capacity bytes: <name>.gz when the
// client takes gzip and that is a regular file, else the name itself. The
// type in *m is that of the name, whichever is sent; its time is that of
// the file sent. Returns as regular_open does; the name is as it was.
// (Without the option nothing calls it, and no code is made for it.)
[[maybe_unused]] int web_open(const socket_data* d, char* name, size_t length, size_t capacity,
                              struct stat* st, file_meta* m)
{
    static const char GZ[] = ".gz";
    m->type = qbweb_web_type(name, length);
    int fd = -1;
    // A name that ends in '/' names a folder, never a file beside it.
    if (length > 0 && name[length - 1] != '/' && length + sizeof GZ <= capacity &&
        qbweb_web_gzip(d) != 0) {
        memcpy(name + length, GZ, sizeof GZ);
        fd = regular_open(name, st);
        name[length] = '\0';
        m->gzip = fd >= 0;
    }
    if (fd < 0)
        fd = regular_open(name, st);
    m->mtime = static_cast<int64_t>(st->st_mtime);
    return fd;
}

} // namespace

int64_t qbweb_file_size(const char* path)
{
    struct stat st;
    int fd = regular_open(path, &st);
    if (fd < 0)
        return -1;
    (void)close(fd);
    return static_cast<int64_t>(st.st_size);
}

int64_t qbweb_default(socket_data* d, const string_reference* fn)
{
    const char* target = fn->ref;
    size_t target_length = fn->size;
    if (string_find(target, target + target_length, "..", 2) != nullptr)
        return qbweb_error_page(d, 403);
    if (target_length == 0 || target[0] != '/')
        return qbweb_error_page(d, 403); // would land beside the root, not under it

    if (target_length == 1) {
        target = INDEX;
        target_length = sizeof INDEX - 1;
    }
    // A name of PATH_MAX bytes or more is refused by the kernel too, so the
    // buffer holds every name that can be opened.
    char name[PATH_MAX];
    size_t base_length = strlen(g_set.base);
    if (base_length >= sizeof name || target_length >= sizeof name - base_length)
        return qbweb_error_page(d, 404);
    memcpy(name, g_set.base, base_length);
    memcpy(name + base_length, target, target_length);
    name[base_length + target_length] = '\0';

    struct stat st;
    file_meta meta = {nullptr, false, 0};
    int fd = -1;
    if constexpr (QBWEB_WEB_UI)
        fd = web_open(d, name, base_length + target_length, sizeof name, &st, &meta);
    else
        fd = regular_open(name, &st);
    if (fd < 0)
        return qbweb_error_page(d, 404);
    int64_t size = static_cast<int64_t>(st.st_size);

    char head[QBWEB_FILE_HEAD_SIZE];
    size_t head_length = 0;
    if constexpr (QBWEB_WEB_UI) {
        if (qbweb_web_not_modified(d, &meta)) {
            head_length = qbweb_web_not_modified_head(head, &meta);
            ssize_t sent = qbweb_send(d->sock, head, head_length);
            (void)close(fd);
            return sent <= 0 ? -1 : 0; // the client has the file already
        }
        head_length = qbweb_web_file_head(head, size, &meta);
    } else {
        head_length = qbweb_file_head(head, size);
    }
    int64_t total = qbweb_file_send(d->sock, head, head_length, fd, size);
    (void)close(fd); // read-only: nothing to report
    return total;
}

namespace {

// The most that one sendfile is asked to move: within a 32-bit size_t, and
// below the kernel's own cap on one transfer (2 GiB less a page), which
// would cut a larger count short anyway.
constexpr int64_t SENDFILE_MOST = int64_t(1) << 30;

// sendfile with a null offset reads from the file position and moves it on,
// so the piece loop goes on exactly where sendfile stopped.
static_assert(sizeof(off_t) == 8, "64-bit file offsets: sendfile is the 64-bit call");

// Waits until the non-blocking sock, whose last send found no room, can
// take more, for at most the stall time. True when it can, or has failed,
// which the next send reports; false when the time passed without room.
bool room_wait(int sock)
{
    pollfd p = {sock, POLLOUT, 0};
    for (;;) {
        int ready = poll(&p, 1, QBWEB_SEND_STALL_SECONDS * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready != 0;
    }
}

// Sends all len bytes of buf on the non-blocking sock, waiting for room as
// room_wait does. Returns false once a send fails or finds no room in time.
bool body_send(int sock, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = send(sock, buf, len, 0);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && room_wait(sock))
            continue;
        return false; // peer gone, reset, or no room for the whole time-out
    }
    return true;
}

enum body_step {
    BODY_DONE,    // the whole length went out, or the reply ended short
    BODY_REFUSED, // the kernel does not sendfile this file: read and send it
};

// Sends by sendfile from the file position of fd until *sent reaches
// length, counting what goes out in *sent.
body_step body_sendfile(int sock, int fd, int64_t length, int64_t* sent)
{
    while (*sent < length) {
        int64_t left = length - *sent;
        size_t count = static_cast<size_t>(left < SENDFILE_MOST ? left : SENDFILE_MOST);
        ssize_t n = sendfile(sock, fd, nullptr, count);
        if (n > 0) {
            *sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue; // interrupted before anything moved
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && room_wait(sock))
            continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS))
            return BODY_REFUSED; // no such call here, or not for this file
        // 0: the file is shorter now; or the send failed or found no room
        return BODY_DONE;
    }
    return BODY_DONE;
}

// Reads and sends pieces from the file position of fd until *sent reaches
// length.
void body_pieces(int sock, int fd, int64_t length, int64_t* sent)
{
    char piece[QBWEB_PIECE_SIZE];
    while (*sent < length) {
        int64_t left = length - *sent;
        size_t want =
            left < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(left) : sizeof piece;
        ssize_t n = read(fd, piece, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the file is shorter now, or a read error: the body ends short
        if (!body_send(sock, piece, static_cast<size_t>(n)))
            return;
        *sent += n;
        if (static_cast<size_t>(n) < want)
            return; // a short read of a regular file is its end: no further read
    }
}

// Sends head and then body, in one sendmsg when the socket takes both
// whole, else completing the rest as qbweb_send does. Returns the bytes of
// the two that went out: all of them, or fewer once a send failed.
size_t pair_send(int sock, const char* head, size_t head_length, const char* body,
                 size_t body_length)
{
    iovec parts[2] = {{const_cast<char*>(head), head_length},
                      {const_cast<char*>(body), body_length}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = -1;
    do
        n = sendmsg(sock, &message, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return 0;
    size_t sent = static_cast<size_t>(n);
    if (sent < head_length) {
        if (qbweb_send(sock, head + sent, head_length - sent) <= 0)
            return sent;
        sent = head_length;
    }
    size_t body_sent = sent - head_length;
    if (body_sent < body_length && qbweb_send(sock, body + body_sent, body_length - body_sent) <= 0)
        return sent;
    return head_length + body_length;
}

// A body of one piece at most: read whole, then sent with its head in one
// send, the fewest system calls for the small files that most replies
// carry.
int64_t small_send(int sock, const char* head, size_t head_length, int fd, size_t length)
{
    char piece[QBWEB_PIECE_SIZE];
    ssize_t n = 0;
    if (length > 0) {
        do
            n = read(fd, piece, length);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0)
        n = 0; // a read error: the head alone, the body short
    size_t sent = pair_send(sock, head, head_length, piece, static_cast<size_t>(n));
    return sent < head_length ? -1 : static_cast<int64_t>(sent - head_length);
}

} // namespace

int64_t qbweb_file_send(int sock, const char* head, size_t head_length, int fd, int64_t length)
{
    if (length <= static_cast<int64_t>(QBWEB_PIECE_SIZE))
        return small_send(sock, head, head_length, fd, static_cast<size_t>(length));
    if (qbweb_send(sock, head, head_length) <= 0)
        return -1;
    // Non-blocking, the body waits for room in poll, for at most the stall
    // time each time: a blocking sendfile waits up to the time-out in
    // each of the kernel's internal sends, several in one call, so a reader
    // that stops could hold the server for several time-outs.
    int on = 1;
    (void)ioctl(sock, FIONBIO, &on); // failed, sendfile blocks: bounded, if more loosely
    int64_t sent = 0;
    if (body_sendfile(sock, fd, length, &sent) == BODY_REFUSED)
        body_pieces(sock, fd, length, &sent);
    return sent;
}
