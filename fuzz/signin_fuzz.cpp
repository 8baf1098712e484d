// signin_fuzz.cpp - sign-in's readers on any bytes: the credentials file
// (signin_parse), the session cookie and the Basic credentials of a request
// head (signin_cookie_token, signin_basic_decode) and a form field
// (qbweb_form_field, as login and password read them).
//
// None may read or write outside what it is given (the record's head text,
// an output of exactly its room); a file it takes holds only well-formed
// users, and one it refuses says which line, or that no user was there.
#include "fuzz_support.h"

#include <memory>
#include <string>

using namespace qbweb_fuzz;

namespace {

void check_file(const uint8_t* data, size_t size)
{
    size_t n = size < QBWEB_SIGNIN_FILE_MAX ? size : QBWEB_SIGNIN_FILE_MAX;
    std::unique_ptr<char[]> text(new char[n + 1]);
    memcpy(text.get(), data, n);
    static signin_state s;
    signin_init(&s);
    char why[96] = "";
    if (signin_parse(&s, text.get(), n, why, sizeof why)) {
        fuzz_check(s.on && s.users >= 1 && s.users <= QBWEB_SIGNIN_USERS,
                   "a file taken without users");
        for (unsigned int i = 0; i < s.users; ++i) {
            size_t length = strlen(s.user[i].name);
            fuzz_check(length >= 1 && length < QBWEB_SIGNIN_NAME_SIZE, "a user name of no length");
            fuzz_check(shacrypt_valid(s.user[i].hash, strlen(s.user[i].hash)),
                       "a user's hash not valid");
            fuzz_check(signin_user_find(&s, s.user[i].name, length) == static_cast<int32_t>(i),
                       "a user not found by name");
        }
        fuzz_check(s.prefixes <= QBWEB_SIGNIN_PREFIXES, "too many prefixes");
    } else {
        fuzz_check(!s.on, "a refused file left sign-in on");
        fuzz_check(strncmp(why, "line ", 5) == 0 || strcmp(why, "no user:hash line") == 0,
                   "a refusal that names no line");
    }
}

void check_head(const uint8_t* data, size_t size)
{
    std::unique_ptr<socket_data> d(new socket_data());
    memset(d.get(), 0, sizeof *d);
    d->sock = -1;
    size_t take = size < sizeof d->head ? size : sizeof d->head;
    memcpy(d->head, data, take);
    d->used = static_cast<uint32_t>(take);
    head_poison(d.get());
    uint8_t token[QBWEB_SIGNIN_TOKEN_SIZE];
    (void)signin_cookie_token(d.get(), token);
    string_reference v = {nullptr, 0};
    if (qbweb_head_field(d.get(), "Authorization", &v) >= 1) {
        for (size_t room :
             {static_cast<size_t>(1), static_cast<size_t>(16), static_cast<size_t>(256)}) {
            std::unique_ptr<char[]> out(new char[room]);
            size_t colon = 0;
            long n = signin_basic_decode(&v, out.get(), room, &colon);
            if (n >= 0)
                fuzz_check(static_cast<size_t>(n) <= room && colon < static_cast<size_t>(n) &&
                               out[colon] == ':' && memchr(out.get(), ':', colon) == nullptr,
                           "Basic credentials split at another place than their first colon");
        }
    }
    head_unpoison(d.get());
}

void check_form(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> body(new char[size + 1]);
    memcpy(body.get(), data, size);
    string_reference pa = {body.get(), static_cast<unsigned int>(size)};
    for (const char* name : {"user", "password", "old", "new"}) {
        for (size_t room :
             {static_cast<size_t>(1), static_cast<size_t>(8), static_cast<size_t>(256)}) {
            std::unique_ptr<char[]> out(new char[room]);
            long n = qbweb_form_field(&pa, name, out.get(), room);
            if (n >= 0)
                fuzz_check(static_cast<size_t>(n) < room && out[static_cast<size_t>(n)] == '\0' &&
                               static_cast<size_t>(n) <= size,
                           "a form field longer than its room or its text");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_file(data, size);
    check_head(data, size);
    check_form(data, size);
    return 0;
}
