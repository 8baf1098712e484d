// signin.cpp - sign-in: the credentials file, HTTP Basic, session cookies,
// and the failure table that bounds password guessing. Every table is fixed
// in size and lives in g_signin; nothing waits: a source that guessed too
// often, or a check beyond the second's hash budget, is answered 429 at once.
#include "http/http.h"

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

uint32_t clock_now(clockid_t clock, uint32_t divide_ns, uint32_t multiply_s)
{
    timespec now;
    (void)clock_gettime(clock, &now);
    return static_cast<uint32_t>(now.tv_sec) * multiply_s +
           static_cast<uint32_t>(now.tv_nsec) / divide_ns;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = string_lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void remembered_digest(const signin_state* s, const char* credentials, size_t n, uint8_t out[32])
{
    uint8_t keyed[32 + QBWEB_SIGNIN_NAME_SIZE + SHACRYPT_PASSWORD_MAX];
    memcpy(keyed, s->secret, sizeof s->secret);
    memcpy(keyed + sizeof s->secret, credentials, n);
    sha256_digest(keyed, sizeof s->secret + n, out);
}

// The user whose credentials (n bytes, a name, ":" and a password) passed before and are
// still remembered at now, or -1. Every entry is compared.
int32_t remembered_find(signin_state* s, const char* credentials, size_t n, uint32_t now)
{
    uint8_t digest[32];
    remembered_digest(s, credentials, n, digest);
    int32_t found = -1;
    for (signin_remembered& r : s->remembered) {
        bool same = memory_same(r.digest, digest, sizeof digest);
        if (r.user >= 0 && now - r.created >= QBWEB_SIGNIN_REMEMBER_SECONDS)
            r.user = -1;
        else if (same && r.user >= 0)
            found = r.user;
    }
    return found;
}

void remembered_add(signin_state* s, const char* credentials, size_t n, int32_t user, uint32_t now)
{
    signin_remembered* slot = &s->remembered[0];
    for (signin_remembered& r : s->remembered) {
        if (r.user < 0) {
            slot = &r;
            break;
        }
        if (r.created < slot->created)
            slot = &r;
    }
    remembered_digest(s, credentials, n, slot->digest);
    slot->user = user;
    slot->created = now;
}

// The entry that counts the failures of source key at now: its own; else,
// while an entry is free or forgotten (*spare, which a failure takes),
// none; else the shared last one, so that a source without an entry of its
// own is held by the count of all such sources.
signin_source* source_slot(signin_state* s, const uint8_t key[9], uint32_t now,
                           signin_source** spare)
{
    *spare = nullptr;
    for (unsigned int i = 0; i < QBWEB_SIGNIN_SOURCES; ++i) {
        signin_source* e = &s->sources[i];
        if (e->key[0] != 0 && memcmp(e->key, key, sizeof e->key) == 0)
            return e;
        if (*spare == nullptr && (e->key[0] == 0 || now - e->last >= QBWEB_SIGNIN_FORGET_SECONDS))
            *spare = e;
    }
    return *spare != nullptr ? nullptr : &s->sources[QBWEB_SIGNIN_SOURCES];
}

uint32_t source_left(const signin_source* e, uint32_t now)
{
    int32_t left = e != nullptr ? static_cast<int32_t>(e->until - now) : 0;
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool fields_once(const socket_data* d, const char* name, string_reference* v)
{
    return qbweb_head_field(d, name, v) == 1;
}

// A request that a browser's page or navigation sent, which gets its 401
// without the Basic challenge: a browser would put up its own password
// dialog, and then send what was typed there with every later request to
// the board, those of other sites' pages too. Browsers send Sec-Fetch-Mode
// (to a trustworthy address) or Upgrade-Insecure-Requests (with every
// navigation); the board's own pages send the call field as "page".
bool unchallenged(const socket_data* d)
{
    string_reference v = {nullptr, 0};
    return qbweb_head_field(d, "Sec-Fetch-Mode", &v) != 0 ||
           qbweb_head_field(d, "Upgrade-Insecure-Requests", &v) != 0 ||
           (fields_once(d, QBWEB_SIGNIN_CALL_FIELD, &v) && string_reference_is(&v, "page"));
}

// Sends the 403 for a request that another site's page sent; false.
bool origin_refuse(socket_data* d)
{
    (void)qbweb_json_error(d, 403, nullptr, "cross-origin request refused");
    return false;
}

// Whether d may go on with the credentials it carries, or false with the
// 403 sent: its Host names the board (a rebound name has neither the
// cookie nor a guess), no page of another origin sent it, and a call
// carries the call field, which no other origin's page can set, so that
// ambient credentials alone never change anything.
bool request_vouched(socket_data* d, bool call)
{
    if (!signin_origin_ok(d))
        return origin_refuse(d);
    string_reference v = {nullptr, 0};
    if (!call || qbweb_head_field(d, QBWEB_SIGNIN_CALL_FIELD, &v) != 0)
        return true;
    (void)qbweb_json_error(d, 403, nullptr, "a call needs the field X-Qbweb-Call");
    return false;
}

// The user of the request's credentials, or -1 with the answer sent. An
// action (a function's call) needs the call field besides. Basic
// credentials are vouched for before their hash is worked out, so that a
// page of another origin or a rebound name guesses nothing either.
int32_t request_user(socket_data* d, bool action)
{
    uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE];
    if (signin_cookie_token(d, token)) {
        int32_t user = signin_session_find(&g_signin, token, signin_clock_seconds());
        if (user >= 0)
            return request_vouched(d, action) ? user : -1;
    }
    string_reference v = {nullptr, 0};
    char credentials[256];
    size_t colon = 0;
    long n = -1;
    if (fields_once(d, "Authorization", &v))
        n = signin_basic_decode(&v, credentials, sizeof credentials, &colon);
    if (n < 0) {
        (void)signin_challenge_send(d);
        return -1;
    }
    if (!request_vouched(d, action))
        return -1;
    int32_t user = -1;
    uint32_t retry = 0;
    size_t length = static_cast<size_t>(n);
    switch (signin_password_check(&g_signin, d, credentials, colon, credentials + colon + 1,
                                  length - colon - 1, &user, &retry)) {
    case SIGNIN_OK:
        return user;
    case SIGNIN_WRONG: // checked: a 429 comes with the next try, unchecked
        (void)signin_challenge_send(d);
        return -1;
    case SIGNIN_REFUSED:
        break;
    }
    (void)signin_refused_send(d, retry);
    return -1;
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

long signin_basic_decode(const string_reference* value, char* out, size_t room, size_t* colon)
{
    const char* p = value->ref;
    const char* end = p + value->size;
    if (value->size < 6 || !string_same_ignoring_case(p, "Basic", 5) ||
        (p[5] != ' ' && p[5] != '\t'))
        return -1;
    p += 6;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    long n = base64_decode(p, static_cast<size_t>(end - p), reinterpret_cast<uint8_t*>(out), room);
    if (n < 0)
        return -1;
    const char* c = static_cast<const char*>(memchr(out, ':', static_cast<size_t>(n)));
    if (c == nullptr)
        return -1;
    *colon = static_cast<size_t>(c - out);
    return n;
}

bool signin_cookie_token(const socket_data* d, uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE])
{
    string_reference v = {nullptr, 0};
    if (qbweb_head_field(d, "Cookie", &v) == 0)
        return false;
    const size_t name_length = strlen(QBWEB_SIGNIN_COOKIE);
    const char* p = v.ref;
    const char* end = v.ref + v.size;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ';'))
            ++p;
        const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char* stop = semi != nullptr ? semi : end;
        size_t n = static_cast<size_t>(stop - p);
        if (n == name_length + 1 + 2 * QBWEB_SIGNIN_TOKEN_SIZE &&
            memcmp(p, QBWEB_SIGNIN_COOKIE, name_length) == 0 && p[name_length] == '=') {
            const char* hex = p + name_length + 1;
            for (size_t i = 0; i < QBWEB_SIGNIN_TOKEN_SIZE; ++i) {
                int high = hex_value(hex[2 * i]);
                int low = hex_value(hex[2 * i + 1]);
                if (high < 0 || low < 0)
                    return false;
                token[i] = static_cast<uint8_t>(high * 16 + low);
            }
            return true;
        }
        p = stop;
    }
    return false;
}

bool signin_session_start(signin_state* s, int32_t user, uint32_t now,
                          uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE])
{
    if (!random_fill(token, QBWEB_SIGNIN_TOKEN_SIZE))
        return false;
    signin_session* slot = &s->sessions[0];
    for (signin_session& e : s->sessions) {
        if (e.user < 0) {
            slot = &e;
            break;
        }
        if (now - e.last > now - slot->last)
            slot = &e; // the least recently used
    }
    memcpy(slot->token, token, QBWEB_SIGNIN_TOKEN_SIZE);
    slot->user = user;
    slot->created = now;
    slot->last = now;
    return true;
}

int32_t signin_session_find(signin_state* s, const uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE],
                            uint32_t now)
{
    int32_t found = -1;
    for (signin_session& e : s->sessions) {
        if (e.user < 0)
            continue;
        if (now - e.last >= QBWEB_SIGNIN_IDLE_SECONDS ||
            now - e.created >= QBWEB_SIGNIN_LIFETIME_SECONDS) {
            e.user = -1;
            continue;
        }
        if (memory_same(e.token, token, QBWEB_SIGNIN_TOKEN_SIZE)) {
            e.last = now;
            found = e.user;
        }
    }
    return found;
}

void signin_session_end(signin_state* s, const uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE])
{
    for (signin_session& e : s->sessions)
        if (e.user >= 0 && memory_same(e.token, token, QBWEB_SIGNIN_TOKEN_SIZE))
            e.user = -1;
}

void signin_user_sessions_end(signin_state* s, int32_t user, const uint8_t* keep)
{
    for (signin_session& e : s->sessions)
        if (e.user == user &&
            (keep == nullptr || !memory_same(e.token, keep, QBWEB_SIGNIN_TOKEN_SIZE)))
            e.user = -1;
    for (signin_remembered& r : s->remembered)
        if (r.user == user)
            r.user = -1;
}

bool signin_source_key(const sockaddr_storage* peer, uint8_t key[9])
{
    memset(key, 0, 9);
    if (peer->ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(peer);
        key[0] = 4;
        memcpy(key + 1, &v4->sin_addr, 4);
        return true;
    }
    if (peer->ss_family != AF_INET6)
        return false;
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(peer);
    const uint8_t* a = v6->sin6_addr.s6_addr;
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, MAPPED, sizeof MAPPED) == 0) {
        key[0] = 4;
        memcpy(key + 1, a + 12, 4);
    } else {
        key[0] = 6;
        memcpy(key + 1, a, 8);
    }
    return true;
}

bool signin_source_of(int sock, uint8_t key[9])
{
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        memset(key, 0, 9);
        return false;
    }
    return signin_source_key(&peer, key);
}

uint32_t signin_source_wait(signin_state* s, const uint8_t key[9], uint32_t now)
{
    signin_source* spare = nullptr;
    return source_left(source_slot(s, key, now, &spare), now);
}

uint32_t signin_source_fail(signin_state* s, const uint8_t key[9], uint32_t now)
{
    signin_source* spare = nullptr;
    signin_source* e = source_slot(s, key, now, &spare);
    if (e == nullptr) {
        e = spare;
        memset(e, 0, sizeof *e);
        memcpy(e->key, key, sizeof e->key);
    } else if (now - e->last >= QBWEB_SIGNIN_FORGET_SECONDS &&
               static_cast<int32_t>(e->until - now) <= 0) {
        e->failures = 0;
    }
    if (e->failures < 0xFFFF)
        ++e->failures;
    e->last = now;
    if (e->failures <= QBWEB_SIGNIN_FREE_FAILURES) {
        e->until = now;
        return 0;
    }
    unsigned int past = e->failures - QBWEB_SIGNIN_FREE_FAILURES - 1;
    uint32_t wait = past >= 10 ? QBWEB_SIGNIN_LOCK_MAX_SECONDS : 1u << past;
    if (wait > QBWEB_SIGNIN_LOCK_MAX_SECONDS)
        wait = QBWEB_SIGNIN_LOCK_MAX_SECONDS;
    e->until = now + wait;
    return wait;
}

void signin_source_clear(signin_state* s, const uint8_t key[9])
{
    // Only the source's own entry: the shared count is not one source's.
    for (unsigned int i = 0; i < QBWEB_SIGNIN_SOURCES; ++i)
        if (s->sources[i].key[0] != 0 && memcmp(s->sources[i].key, key, 9) == 0)
            memset(&s->sources[i], 0, sizeof s->sources[i]);
}

uint32_t signin_clock_seconds() { return clock_now(CLOCK_MONOTONIC, 1000000000u, 1u); }

uint32_t signin_clock_milliseconds() { return clock_now(CLOCK_MONOTONIC, 1000000u, 1000u); }

signin_result signin_password_check(signin_state* s, socket_data* d, const char* name,
                                    size_t name_length, const char* password, size_t n,
                                    int32_t* user, uint32_t* retry)
{
    uint32_t now = signin_clock_seconds();
    // "user:password" as Basic sends it keys the remembered credentials,
    // which hold whatever the source's count: they cost no hash.
    char credentials[QBWEB_SIGNIN_NAME_SIZE + SHACRYPT_PASSWORD_MAX];
    size_t length = name_length + 1 + n;
    if (length > sizeof credentials)
        return SIGNIN_WRONG; // longer than any password checked
    memcpy(credentials, name, name_length);
    credentials[name_length] = ':';
    memcpy(credentials + name_length + 1, password, n);
    *user = remembered_find(s, credentials, length, now);
    if (*user >= 0)
        return SIGNIN_OK;
    uint8_t key[9];
    bool known_source = signin_source_of(d->sock, key);
    signin_source* spare = nullptr;
    const signin_source* e = known_source ? source_slot(s, key, now, &spare) : nullptr;
    *retry = source_left(e, now);
    if (*retry != 0)
        return SIGNIN_REFUSED;
    uint32_t start = signin_clock_milliseconds();
    if (start / 1000 != s->budget_second) {
        s->budget_second = start / 1000;
        s->budget_spent = 0;
    }
    // A source that has failed finds the budget spent sooner.
    bool failing = e != nullptr && e->failures != 0;
    if (s->budget_spent >= (failing ? QBWEB_SIGNIN_BUDGET_FAILING_MS : QBWEB_SIGNIN_BUDGET_MS)) {
        *retry = 1;
        return SIGNIN_REFUSED;
    }
    *user = signin_user_find(s, name, name_length);
    // An unknown user costs the dearest user's check, so the time tells
    // nothing.
    const signin_user* u = &s->user[*user >= 0 ? static_cast<unsigned int>(*user) : s->dearest];
    bool same = shacrypt_check(password, n, u->hash, strlen(u->hash)) && *user >= 0;
    uint32_t spent = signin_clock_milliseconds() - start;
    s->budget_spent += spent > 0 ? spent : 1;
    if (!same) {
        *user = -1;
        *retry = known_source ? signin_source_fail(s, key, now) : 0;
        return SIGNIN_WRONG;
    }
    if (known_source)
        signin_source_clear(s, key);
    remembered_add(s, credentials, length, *user, now);
    return SIGNIN_OK;
}

long signin_form_field(const string_reference* pa, const char* name, char* out, size_t room)
{
    if (pa == nullptr || pa->ref == nullptr)
        return -1;
    size_t name_length = strlen(name);
    const char* p = pa->ref;
    const char* end = pa->ref + pa->size;
    long found = -1;
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* stop = amp != nullptr ? amp : end;
        if (static_cast<size_t>(stop - p) > name_length && memcmp(p, name, name_length) == 0 &&
            p[name_length] == '=') {
            if (found >= 0)
                return -1; // twice
            size_t n = 0;
            for (const char* v = p + name_length + 1; v < stop; ++v) {
                int c = *v == '+' ? ' ' : *v;
                if (c == '%') {
                    int high = stop - v >= 3 ? hex_value(v[1]) : -1;
                    int low = high >= 0 ? hex_value(v[2]) : -1;
                    if (low < 0)
                        return -1;
                    c = high * 16 + low;
                    v += 2;
                }
                if (n + 1 >= room)
                    return -1;
                out[n++] = static_cast<char>(c);
            }
            out[n] = '\0';
            found = static_cast<long>(n);
        }
        p = stop + 1;
    }
    return found;
}

bool signin_origin_ok(const socket_data* d)
{
    string_reference host = {nullptr, 0};
    unsigned int hosts = qbweb_head_field(d, "Host", &host);
    if (hosts > 1 || (hosts == 1 && !qbweb_host_allowed(&host)))
        return false;
    return !qbweb_cross_origin(d, hosts, &host);
}

int signin_challenge_send(socket_data* d)
{
    char extra[160] = "";
    if (!unchallenged(d)) {
        char own[65] = {};
        if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0')
            memcpy(own, "qbweb", 6);
        for (char& c : own)
            if (c == '"' || c == '\\')
                c = '-';
        (void)qbweb_format(extra, sizeof extra,
                           "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"\r\n", own);
    }
    return qbweb_json_error(d, 401, extra, "sign-in required");
}

int signin_refused_send(socket_data* d, uint32_t retry)
{
    char extra[40];
    (void)qbweb_format(extra, sizeof extra, "Retry-After: %u\r\n", retry);
    return qbweb_json_error(d, 429, extra, "too many sign-in attempts: try again later");
}

bool signin_gate(socket_data* d, const char* name)
{
    g_signin.caller = -1;
    if (!g_signin.on)
        return true;
    // login makes no change that another page could use; logout ends a
    // session, so it is a call as any other.
    bool login = strcmp(name, "login") == 0;
    if (login || strcmp(name, "logout") == 0)
        return request_vouched(d, !login);
    g_signin.caller = request_user(d, true);
    return g_signin.caller >= 0;
}

bool signin_file_gate(socket_data* d, const string_reference* fn)
{
    g_signin.caller = -1;
    if (!g_signin.on)
        return true;
    // The target as the file system reads it: "//" and "/./" name the same
    // folder as "/", so they are taken out before the prefixes are compared.
    // A target too long for the copy counts as below a prefix.
    char path[256];
    size_t n = 0;
    bool below = fn->size >= sizeof path;
    for (size_t i = 0; i < fn->size && !below; ++i) {
        const char* p = fn->ref + i;
        bool last = i + 1 == fn->size;
        if (*p == '/' && !last &&
            (p[1] == '/' || (p[1] == '.' && (i + 2 == fn->size || p[2] == '/'))))
            i += p[1] == '.' ? 1 : 0; // the next '/' (or the end) follows
        else
            path[n++] = *p;
    }
    // A folder's name serves its index file: "/" is "/index.html".
    static const char INDEX[] = "index.html";
    if (n > 0 && path[n - 1] == '/') {
        below = below || n + sizeof INDEX > sizeof path;
        memcpy(path + n, INDEX, below ? 0 : sizeof INDEX - 1);
        n += sizeof INDEX - 1;
    }
    for (unsigned int i = 0; i < g_signin.prefixes && !below; ++i) {
        size_t length = strlen(g_signin.prefix[i]);
        below = n >= length && memcmp(path, g_signin.prefix[i], length) == 0;
    }
    if (!below)
        return true;
    g_signin.caller = request_user(d, false);
    return g_signin.caller >= 0;
}

const char* qbweb_user(const socket_data* d)
{
    (void)d; // one request is answered at a time: the caller is the gate's
    if (!g_signin.on || g_signin.caller < 0)
        return nullptr;
    return g_signin.user[g_signin.caller].name;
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
