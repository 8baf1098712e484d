// file.cpp - the static file service. The file is opened once: its type and
// length are taken from the opened file itself, and the same descriptor is
// read to send it, so nothing can change between measuring and sending.
// With the web interface option the file may be the name's .gz, its head
// carries the lines of http/web.cpp, and an unchanged file gets 304.
#include "http/http.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
    if (qbweb_send(d->sock, head, head_length) <= 0) {
        (void)close(fd);
        return -1;
    }

    int64_t total = 0;
    char piece[QBWEB_PIECE_SIZE];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // end of file, or a read error: the body ends short
        if (qbweb_send(d->sock, piece, static_cast<size_t>(n)) <= 0)
            break;
        total += n;
        if (static_cast<size_t>(n) < sizeof piece)
            break; // a short read of a regular file is its end: no further read
    }
    (void)close(fd); // read-only: nothing to report
    return total;
}
