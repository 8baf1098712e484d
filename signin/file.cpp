// file.cpp - the credentials file: read and checked at start (its users,
// their hashes and the path prefixes), and rewritten in one step for a new
// password, through a link to its target. Every table lives in g_signin.
#include "signin/signin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio> // rename
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

signin_state g_signin;

namespace {

// The credentials file's text, read at start and again for a password
// change; one buffer for both, as they never overlap.
char file_text[QBWEB_SIGNIN_FILE_MAX + 1];

bool name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Why a line of the file is refused, into why.
bool line_refuse(signin_state* s, char* why, size_t room, unsigned int line, const char* what)
{
    (void)qbweb_format(why, room, "line %u: %s", line, what);
    s->on = false;
    return false;
}

// What a check of hash costs, in rounds of SHA-256: SHA-512 takes about
// twice as long on a 32-bit board.
uint32_t hash_cost(const char* hash)
{
    return shacrypt_rounds(hash, strlen(hash)) * static_cast<uint32_t>(hash[1] - '4');
}

// Whether a path prefix of n bytes can match a target at all: a target
// never holds a blank, a control byte, '?' or '#', and the gate folds "//"
// and "/./" away before comparing, as the file service refuses "..".
bool prefix_usable(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) <= ' ' || static_cast<unsigned char>(p[i]) >= 0x7f ||
            p[i] == '?' || p[i] == '#')
            return false;
    const char* end = p + n;
    return string_find(p, end, "//", 2) == nullptr && string_find(p, end, "/./", 3) == nullptr &&
           string_find(p, end, "..", 2) == nullptr;
}

bool line_take(signin_state* s, const char* p, size_t n, unsigned int line, char* why, size_t room)
{
    if (n > 0 && p[n - 1] == '\r')
        --n;
    if (n == 0 || p[0] == '#')
        return true;
    if (p[0] == '/') {
        if (s->prefixes == QBWEB_SIGNIN_PREFIXES)
            return line_refuse(s, why, room, line, "more than 8 path prefixes");
        if (n >= QBWEB_SIGNIN_PREFIX_SIZE)
            return line_refuse(s, why, room, line, "a path prefix of more than 63 characters");
        if (!prefix_usable(p, n))
            return line_refuse(s, why, room, line, "a path prefix that no target matches");
        memcpy(s->prefix[s->prefixes++], p, n);
        return true;
    }
    const char* colon = static_cast<const char*>(memchr(p, ':', n));
    if (colon == nullptr)
        return line_refuse(s, why, room, line, "not user:hash");
    size_t name_length = static_cast<size_t>(colon - p);
    if (name_length == 0 || name_length >= QBWEB_SIGNIN_NAME_SIZE)
        return line_refuse(s, why, room, line, "a user name must have 1 to 31 characters");
    for (size_t i = 0; i < name_length; ++i)
        if (!name_character(p[i]))
            return line_refuse(s, why, room, line, "a user name takes only A-Z a-z 0-9 . _ -");
    const char* hash = colon + 1;
    size_t hash_length = n - name_length - 1;
    if (hash_length >= QBWEB_SIGNIN_HASH_SIZE || !shacrypt_valid(hash, hash_length))
        return line_refuse(s, why, room, line, "the hash is not a $5$ or $6$ crypt hash");
    if (shacrypt_rounds(hash, hash_length) > QBWEB_SIGNIN_ROUNDS_MAX)
        return line_refuse(s, why, room, line,
                           "more than 20000 rounds: a check would hold the server");
    if (signin_user_find(s, p, name_length) >= 0)
        return line_refuse(s, why, room, line, "a user named twice");
    if (s->users == QBWEB_SIGNIN_USERS)
        return line_refuse(s, why, room, line, "more than 8 users");
    signin_user* u = &s->user[s->users++];
    memcpy(u->name, p, name_length);
    memcpy(u->hash, hash, hash_length);
    if (hash_cost(u->hash) > hash_cost(s->user[s->dearest].hash))
        s->dearest = s->users - 1;
    return true;
}

const char* file_read_failure(int fd, char* text, size_t* n)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others than its owner may write it";
    if (st.st_size > static_cast<off_t>(QBWEB_SIGNIN_FILE_MAX))
        return "larger than 4096 bytes";
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, text + got, QBWEB_SIGNIN_FILE_MAX + 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return strerror(errno);
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
        if (got > QBWEB_SIGNIN_FILE_MAX)
            return "larger than 4096 bytes";
    }
    *n = got;
    return nullptr;
}

// Reads the whole credentials file into text (QBWEB_SIGNIN_FILE_MAX + 1
// bytes), its length into *n. Returns null, or why not; *missing tells that
// nothing at all is at path, nor is its folder. A link whose target is
// missing (a file system not mounted yet) is no missing file: serving the
// functions to all then would be the wrong way to fail.
const char* file_read(const char* path, char* text, size_t* n, bool* missing)
{
    *missing = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        char c;
        if (readlink(path, &c, 1) >= 0) // the link itself is there
            return "a link to a missing file";
        *missing = errno == ENOENT;
    }
    if (fd < 0)
        return strerror(errno);
    const char* failure = file_read_failure(fd, text, n);
    (void)close(fd);
    return failure;
}

// The file that path names once its links are followed, into out (room
// bytes): path itself when it is no link. False when a link can not be
// read or the name does not fit. A relative link is taken from its folder.
bool link_target(const char* path, char* out, size_t room)
{
    size_t n = strlen(path);
    if (n >= room)
        return false;
    memcpy(out, path, n + 1);
    for (int depth = 0; depth < 8; ++depth) {
        char link[256];
        ssize_t r = readlink(out, link, sizeof link);
        if (r < 0)
            return errno == EINVAL || errno == ENOENT; // no link: out is the file
        const char* slash = strrchr(out, '/');
        size_t keep = link[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - out);
        size_t length = static_cast<size_t>(r);
        if (length >= sizeof link || keep + length >= room)
            return false;
        memcpy(out + keep, link, length);
        out[keep + length] = '\0';
    }
    return false; // links in a loop, or too many
}

// The folder of the file at path, in place: path cut at its last '/'.
void folder_cut(char* path)
{
    char* slash = strrchr(path, '/');
    if (slash == nullptr)
        memcpy(path, ".", 2);
    else
        slash[slash == path ? 1 : 0] = '\0';
}

// Why the file at path, a link, may not be used: null when it is none, or
// when its target's folder may be written by its owner alone (else whoever
// may write there can put another file in its place).
const char* link_failure(const char* path)
{
    char target[256];
    if (!link_target(path, target, sizeof target))
        return "a link too deep";
    if (strcmp(target, path) == 0)
        return nullptr;
    folder_cut(target);
    struct stat st;
    if (stat(target, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "a link into a folder others may write";
    return nullptr;
}

} // namespace

void signin_init(signin_state* s)
{
    memset(s, 0, sizeof *s);
    for (signin_session& e : s->sessions)
        e.user = -1;
    for (signin_remembered& r : s->remembered)
        r.user = -1;
    s->caller = -1;
}

bool signin_parse(signin_state* s, const char* text, size_t n, char* why, size_t room)
{
    const char* p = text;
    const char* end = text + n;
    unsigned int line = 0;
    while (p < end) {
        ++line;
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl != nullptr ? nl : end;
        if (memchr(p, '\0', static_cast<size_t>(stop - p)) != nullptr)
            return line_refuse(s, why, room, line, "a zero byte");
        if (!line_take(s, p, static_cast<size_t>(stop - p), line, why, room))
            return false;
        p = stop + 1;
    }
    if (s->users == 0) {
        (void)qbweb_format(why, room, "no user:hash line");
        return false;
    }
    s->on = true;
    return true;
}

int signin_load(signin_state* s, const char* path, char* why, size_t room)
{
    signin_init(s);
    s->path = path;
    char* text = file_text;
    size_t n = 0;
    bool missing = false;
    const char* failure = file_read(path, text, &n, &missing);
    if (missing)
        return 0;
    char reason[96];
    if (failure == nullptr)
        failure = link_failure(path);
    if (failure == nullptr && !signin_parse(s, text, n, reason, sizeof reason))
        failure = reason;
    if (failure == nullptr && !random_fill(s->secret, sizeof s->secret))
        failure = "no random numbers from the kernel";
    if (failure != nullptr) {
        (void)qbweb_format(why, room, "qbweb: can not use the sign-in file %s: %s.\n", path,
                           failure);
        signin_init(s);
        return -1;
    }
    return 1;
}

int32_t signin_user_find(const signin_state* s, const char* name, size_t n)
{
    char padded[QBWEB_SIGNIN_NAME_SIZE] = {};
    bool fits = n < sizeof padded && memchr(name, '\0', n) == nullptr; // "admin\0" is not admin
    memcpy(padded, name, fits ? n : 0);
    int32_t found = -1;
    for (unsigned int i = 0; i < s->users; ++i)
        if (memory_same(padded, s->user[i].name, sizeof padded) && fits)
            found = static_cast<int32_t>(i);
    return found;
}

namespace {

// The start of name's line in the n bytes of text, or null when no line
// begins with name and a colon.
const char* file_user_line(const char* text, size_t n, const char* name, size_t name_length)
{
    const char* end = text + n;
    const char* line = text;
    while (line < end && !(static_cast<size_t>(end - line) > name_length &&
                           memcmp(line, name, name_length) == 0 && line[name_length] == ':')) {
        const char* nl =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        line = nl != nullptr ? nl + 1 : end;
    }
    return line < end ? line : nullptr;
}

// Puts the three pieces in place of the file at path so that a power cut
// leaves either the old file or the new one: a temporary file beside it,
// written and synced before it takes the old owner and mode (so a write
// that fails changes nothing but the temporary file), renamed over the old
// one, and the folder synced. On failure the temporary file is gone and
// why says which step failed.
bool file_replace(const char* path, const iovec (&pieces)[3], char* why, size_t room)
{
    size_t total = pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len;
    struct stat st;
    char temporary[256];
    (void)qbweb_format(temporary, sizeof temporary, "%s.new", path);
    const char* step = "stat";
    int fd = -1;
    errno = 0;
    bool done =
        stat(path, &st) == 0 && (step = "open") != nullptr &&
        (fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) >= 0 &&
        (step = "write") != nullptr && writev(fd, pieces, 3) == static_cast<ssize_t>(total) &&
        (step = "sync") != nullptr && fsync(fd) == 0 && (step = "chown") != nullptr &&
        chown(temporary, st.st_uid, st.st_gid) == 0 && (step = "chmod") != nullptr &&
        chmod(temporary, st.st_mode & 07777) == 0;
    int error = done ? 0 : errno != 0 ? errno : ENOSPC; // a short write: the file system is full
    if (fd >= 0 && close(fd) != 0 && done) {
        step = "close";
        error = errno;
        done = false;
    }
    if (done && rename(temporary, path) != 0) {
        step = "rename";
        error = errno;
        done = false;
    }
    if (!done) {
        (void)unlink(temporary);
        (void)qbweb_format(why, room, "%s %s failed: %s", step, temporary, strerror(error));
        return false;
    }
    // The rename itself is made lasting by syncing the folder.
    folder_cut(temporary);
    int dir = open(temporary, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        (void)close(dir);
    }
    return true;
}

} // namespace

bool signin_file_rewrite(signin_state* s, int32_t user, const char* hash, char* why, size_t room)
{
    size_t n = 0;
    bool missing = false;
    const char* failure = file_read(s->path, file_text, &n, &missing);
    if (failure != nullptr) {
        (void)qbweb_format(why, room, "read %s failed: %s", s->path, failure);
        return false;
    }
    // The new file is the old one with the user's hash replaced: the bytes
    // before it, the new hash, and the bytes from the end of its line on.
    const char* name = s->user[user].name;
    size_t name_length = strlen(name);
    const char* line = file_user_line(file_text, n, name, name_length);
    if (line == nullptr) {
        (void)qbweb_format(why, room, "the user's line is no longer in %s", s->path);
        return false;
    }
    const char* end = file_text + n;
    const char* old_hash = line + name_length + 1;
    const char* rest = old_hash;
    while (rest < end && *rest != '\n' && *rest != '\r')
        ++rest;
    size_t hash_length = strlen(hash);
    const iovec pieces[3] = {{file_text, static_cast<size_t>(old_hash - file_text)},
                             {const_cast<char*>(hash), hash_length},
                             {const_cast<char*>(rest), static_cast<size_t>(end - rest)}};
    // Through a link (an /etc that points into lasting storage), the file
    // written is the link's target, in its own folder; the link stays.
    char target[256];
    if (!link_target(s->path, target, sizeof target)) {
        (void)qbweb_format(why, room, "%s: %s", s->path, "a link too deep");
        return false;
    }
    if (!file_replace(target, pieces, why, room))
        return false;
    memset(s->user[user].hash, 0, sizeof s->user[user].hash);
    memcpy(s->user[user].hash, hash, hash_length);
    return true;
}
