// filter.cpp - routing a complete request: by method, then by what the
// request line decoder found, to a file, a registered function or an error
// page. Exactly one reply is written for every request.
#include "http/http.h"

#include <cstring>

int qbweb_function(socket_data* d, string_hash* funcs, const string_reference* fn,
                   string_reference* pa)
{
    if (fn->size > QBWEB_NAME_MAX)
        return qbweb_error_page(d, 403);
    char buf[256];
    static_assert(QBWEB_NAME_MAX < sizeof buf, "a name that passes the test fits buf");
    const char* name = string_reference_dup(fn, buf);
    uchar* value = string_hash_get(funcs, name);
    if (value == nullptr)
        return qbweb_error_page(d, 404);
    // Registration stored the function pointer as the table's value.
    qbweb_func f = reinterpret_cast<qbweb_func>(value);
    if (!signin_gate(d, name))
        return -1; // answered: sign-in required, refused, or another origin
    int result = f(d, pa);
    g_signin.caller = -1;
    return result;
}

int qbweb_filter(string_hash* funcs, socket_data* d)
{
    string_reference fn = {nullptr, 0};
    string_reference pa = {nullptr, 0};
    if (memcmp(d->head, "GET", 3) == 0) {
        switch (qbweb_decode_get(d, &fn, &pa)) {
        case QBWEB_DECODE_FILE:
            if (signin_file_gate(d, &fn))
                (void)qbweb_default(d, &fn);
            break;
        case QBWEB_DECODE_FUNCTION:
            (void)qbweb_function(d, funcs, &fn, nullptr);
            break;
        case QBWEB_DECODE_PARAMETERS:
            (void)qbweb_function(d, funcs, &fn, &pa);
            break;
        default:
            (void)qbweb_error_page(d, 404);
            break;
        }
    } else if (QBWEB_WEB_UI && memcmp(d->head, "HEAD", 4) == 0) {
        // The web interface option answers a file's HEAD with the head of
        // its GET; functions write their whole replies, so theirs stays 501.
        if (qbweb_decode_head(d, &fn, &pa) != QBWEB_DECODE_FILE)
            (void)qbweb_error_page(d, 501);
        else if (signin_file_gate(d, &fn))
            (void)qbweb_default(d, &fn);
    } else if (memcmp(d->head, "POST", 4) == 0) {
        if (qbweb_decode_post(d, &fn, &pa) == QBWEB_DECODE_PARAMETERS)
            (void)qbweb_function(d, funcs, &fn, &pa);
        else
            (void)qbweb_error_page(d, 404);
    } else {
        (void)qbweb_error_page(d, 501);
    }
    return 0; // answered, whether or not the reply could be sent
}
