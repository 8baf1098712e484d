// signin.h - sign-in below HTTP: the credentials file, the session table
// and the guessing guard, as plain tables in one record, g_signin. Nothing
// here reads a request: the HTTP side (http/signin.cpp) hands over names,
// passwords, tokens and source keys.
#ifndef QBWEB_SIGNIN_H
#define QBWEB_SIGNIN_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "tables/tables.h"

// Sign-in (signin/, its HTTP side in http/signin.cpp). Off unless the credentials file exists at
// start: then every device function, and every file below one of the
// file's path prefixes, needs a signed-in user, by HTTP Basic on the
// request itself or by the session cookie that the login function hands
// out. Off, nothing of it runs and every reply is as it was.
//
// The file: one "user:hash" a line, the hash in crypt's SHA-256 ($5$) or
// SHA-512 ($6$) form; a line that begins with "/" is a path prefix; empty
// lines and lines that begin with "#" are skipped. A user name is 1 to 31
// of A-Z a-z 0-9 . _ -.
constexpr unsigned int QBWEB_SIGNIN_USERS = 8;
// A check runs on the server's one thread and nothing else is served in the
// meantime, so a hash may have at most this many rounds (a board takes some
// 15 ms per thousand rounds of $5$, 30 ms of $6$).
constexpr uint32_t QBWEB_SIGNIN_ROUNDS_MAX = 20000;
constexpr size_t QBWEB_SIGNIN_NAME_SIZE = 32;  // a name and its zero
constexpr size_t QBWEB_SIGNIN_HASH_SIZE = 128; // "$6$rounds=999999999$" salt "$" 86, and a zero
constexpr unsigned int QBWEB_SIGNIN_PREFIXES = 8;
constexpr size_t QBWEB_SIGNIN_PREFIX_SIZE = 64;
constexpr size_t QBWEB_SIGNIN_FILE_MAX = 4096;
// Sessions: a fixed table; the oldest is ended when it is full.
constexpr unsigned int QBWEB_SIGNIN_SESSIONS = 16;
constexpr size_t QBWEB_SIGNIN_TOKEN_SIZE = 16; // 128 random bits
constexpr uint32_t QBWEB_SIGNIN_IDLE_SECONDS = 30 * 60;
constexpr uint32_t QBWEB_SIGNIN_LIFETIME_SECONDS = 12 * 60 * 60;
// Failed sign-ins per source (an IPv4 address, an IPv6 /64): the first few
// are free, each further one refuses that source for twice as long as the
// one before, from 1 s up to the cap. A source is forgotten once it has
// been quiet for the forget time. While every entry holds a source that is
// not yet forgotten, the sources without one share one more entry, its
// count and its refusal: no number of addresses escapes the count.
constexpr unsigned int QBWEB_SIGNIN_SOURCES = 64;
constexpr unsigned int QBWEB_SIGNIN_FREE_FAILURES = 5;
constexpr uint32_t QBWEB_SIGNIN_LOCK_MAX_SECONDS = 15 * 60;
constexpr uint32_t QBWEB_SIGNIN_FORGET_SECONDS = 60 * 60;
// Hash checks may take this many milliseconds of each second, all sources
// together; a check beyond it is refused as a locked source is. Sources
// that have failed may spend only the first part of it, so that the rest
// is left for a source with no failures (the owner among guessers).
constexpr uint32_t QBWEB_SIGNIN_BUDGET_MS = 250;
constexpr uint32_t QBWEB_SIGNIN_BUDGET_FAILING_MS = 150;
// Basic credentials that passed, remembered by a keyed digest (never the
// password) for a while, so that a script's next request costs no hash.
constexpr unsigned int QBWEB_SIGNIN_REMEMBERED = 8;
constexpr uint32_t QBWEB_SIGNIN_REMEMBER_SECONDS = 10 * 60;
// The session cookie's name.
constexpr const char* QBWEB_SIGNIN_COOKIE = "qbweb_session";

typedef struct _signin_user {
    char name[QBWEB_SIGNIN_NAME_SIZE];
    char hash[QBWEB_SIGNIN_HASH_SIZE];
} signin_user;

typedef struct _signin_session {
    uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE];
    int32_t user;     // index into users, -1 for a free slot
    uint32_t created; // monotonic seconds
    uint32_t last;    // last use, monotonic seconds
} signin_session;

// A source: family 4 or 6 (0 for a free slot) and the address, an IPv6
// one cut to its /64.
typedef struct _signin_source {
    uint8_t key[9]; // family, then 8 bytes
    uint16_t failures;
    uint32_t last;  // last failure, monotonic seconds
    uint32_t until; // refused until then, monotonic seconds
} signin_source;

typedef struct _signin_remembered {
    uint8_t digest[32];
    int32_t user; // -1 for a free slot
    uint32_t created;
} signin_remembered;

typedef struct _signin_state {
    bool on;
    const char* path; // the credentials file
    unsigned int users;
    unsigned int dearest; // the user whose hash costs most, checked for a missing one
    signin_user user[QBWEB_SIGNIN_USERS];
    unsigned int prefixes;
    char prefix[QBWEB_SIGNIN_PREFIXES][QBWEB_SIGNIN_PREFIX_SIZE];
    signin_session sessions[QBWEB_SIGNIN_SESSIONS];
    signin_source sources[QBWEB_SIGNIN_SOURCES + 1]; // the last one shared
    signin_remembered remembered[QBWEB_SIGNIN_REMEMBERED];
    uint8_t secret[32];     // keys the remembered digests; random at start
    uint32_t budget_second; // the second whose hash time is counted
    uint32_t budget_spent;  // milliseconds of hash checks in it
    int32_t caller;         // user of the request being answered, or -1
} signin_state;

extern signin_state g_signin;

// Empties s: sign-in off, every table free.
void signin_init(signin_state* s);

// Reads the credentials file text (n bytes) into s. Returns true, or false
// with the reason in why (room bytes) and s off.
bool signin_parse(signin_state* s, const char* text, size_t n, char* why, size_t room);

// Reads the credentials file path into s at start. Returns 0 when there is
// no such file (sign-in off), 1 when sign-in is on, or -1 with the one line
// to print in why: a file that cannot be read, is not a regular file, may
// be written by others than its owner, or does not parse.
int signin_load(signin_state* s, const char* path, char* why, size_t room);

// The index of the user called name (n bytes), or -1. Every entry is
// compared, in constant time.
int32_t signin_user_find(const signin_state* s, const char* name, size_t n);

// Starts a session of user at now with fresh random token (written to
// token); a full table gives up its least recently used one. Returns false
// when no random bytes could be had.
bool signin_session_start(signin_state* s, int32_t user, uint32_t now,
                          uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE]);
// The user of the live session token at now (its use noted), or -1; a
// session past its idle or absolute time is ended here.
int32_t signin_session_find(signin_state* s, const uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE],
                            uint32_t now);
void signin_session_end(signin_state* s, const uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE]);
// Ends every session of user but keep (null: all of them), and forgets the
// user's remembered credentials.
void signin_user_sessions_end(signin_state* s, int32_t user, const uint8_t* keep);

// The source key of the address peer: family 4 and the address for IPv4
// (also mapped into IPv6), family 6 and the first 8 bytes for IPv6. False
// for another family.
bool signin_source_key(const struct sockaddr_storage* peer, uint8_t key[9]);
// The same for the peer of sock; false when it cannot be told.
bool signin_source_of(int sock, uint8_t key[9]);
// Seconds that source key is still refused at now, 0 when it is not.
uint32_t signin_source_wait(signin_state* s, const uint8_t key[9], uint32_t now);
// Counts a failure of key at now; returns the seconds it is refused now.
uint32_t signin_source_fail(signin_state* s, const uint8_t key[9], uint32_t now);
void signin_source_clear(signin_state* s, const uint8_t key[9]);

// The result of a guarded password check.
enum signin_result {
    SIGNIN_OK,      // the password is the user's
    SIGNIN_WRONG,   // no such user, or another password: a failure counted
    SIGNIN_REFUSED, // not checked: the source is refused, or the budget spent
};
// Checks password (n bytes) for the user called name, with source key
// (null when it can not be told) counted and the hash budget kept. *retry
// is the seconds to wait after SIGNIN_REFUSED (a wrong password is
// answered as wrong, and the refusal that it may start comes with the
// next try).
signin_result signin_password_check(signin_state* s, const uint8_t* key, const char* name,
                                    size_t name_length, const char* password, size_t n,
                                    int32_t* user, uint32_t* retry);

// Writes hash for user into the credentials file so that a power cut
// leaves the old file or the new one: a temporary file beside it, written,
// synced, given the old owner and mode, renamed over it. Returns true, or
// false with what failed in why; the old file is then as it was.
bool signin_file_rewrite(signin_state* s, int32_t user, const char* hash, char* why, size_t room);

#endif // QBWEB_SIGNIN_H
