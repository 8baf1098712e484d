// guard.cpp - the guessing guard: failed checks counted per source key in
// a fixed table (the sources beyond it sharing one more entry), the
// second's hash budget, and the Basic credentials remembered after they
// passed. Nothing waits: a source that guessed too often, or a check beyond
// the budget, is refused at once.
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
#include <unistd.h>

namespace {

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

} // namespace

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

signin_result signin_password_check(signin_state* s, const uint8_t* key, const char* name,
                                    size_t name_length, const char* password, size_t n,
                                    int32_t* user, uint32_t* retry)
{
    uint32_t now = qbweb_clock_seconds();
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
    bool known_source = key != nullptr;
    signin_source* spare = nullptr;
    const signin_source* e = known_source ? source_slot(s, key, now, &spare) : nullptr;
    *retry = source_left(e, now);
    if (*retry != 0)
        return SIGNIN_REFUSED;
    uint32_t start = qbweb_clock_ms();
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
    uint32_t spent = qbweb_clock_ms() - start;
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
