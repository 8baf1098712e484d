// session.cpp - the session table: a fixed number of sessions, each a
// random token and its user, ended when idle, old, signed out or, when the
// table is full, the least recently used.
#include "signin/signin.h"

#include <cstring>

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
