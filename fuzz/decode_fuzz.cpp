// decode_fuzz.cpp - both request line decoders on any head: head stays byte
// for byte as it was, only the references that the result names are
// written, each lies inside the head text (a POST's parameters are the
// record's content), and the result agrees with the plain reading of the
// request line.
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qbweb_fuzz;

namespace {

char MARK[] = "untouched"; // what a reference holds before the decoder runs
const string_reference UNTOUCHED = {MARK, 12345};

bool untouched(const string_reference& r) { return r.ref == MARK && r.size == UNTOUCHED.size; }

bool at_piece(const socket_data* d, const string_reference& r, const piece& p)
{
    return r.ref == d->head + p.at && r.size == p.size;
}

void check_decoder(socket_data* d, bool post)
{
    static char before[QBWEB_HEAD_SIZE];
    memcpy(before, d->head, sizeof d->head);
    socket_data fields = *d;
    std::string text = head_text(d);

    string_reference fn = UNTOUCHED;
    string_reference pa = UNTOUCHED;
    head_poison(d);
    int result = post ? qbweb_decode_post(d, &fn, &pa) : qbweb_decode_get(d, &fn, &pa);
    head_unpoison(d);

    fuzz_check(memcmp(before, d->head, sizeof d->head) == 0, "head changed");
    fuzz_check(d->used == fields.used && d->size == fields.size && d->recv == fields.recv &&
                   d->body == fields.body && d->sock == fields.sock,
               "the record changed");
    decoded want = decode_model(text, post ? 5 : 4, post);
    fuzz_check(result == want.result, "result differs from the request line's reading");
    switch (result) {
    case QBWEB_DECODE_NONE:
        fuzz_check(untouched(fn) && untouched(pa), "a reference written on -1");
        break;
    case QBWEB_DECODE_FILE:
        fuzz_check(untouched(pa), "parameters written for a file");
        if (post) {
            fuzz_check(untouched(fn), "a POST without a function wrote its name");
        } else {
            fuzz_check(inside_head_text(d, fn), "the path lies outside the head text");
            fuzz_check(at_piece(d, fn, want.fn), "the path is not the target");
        }
        break;
    case QBWEB_DECODE_FUNCTION:
        fuzz_check(!post, "a POST gave 1");
        fuzz_check(untouched(pa), "parameters written without a ?");
        fuzz_check(inside_head_text(d, fn), "the name lies outside the head text");
        fuzz_check(at_piece(d, fn, want.fn), "the name is not the one after /cgi-bin/");
        break;
    case QBWEB_DECODE_PARAMETERS:
        fuzz_check(inside_head_text(d, fn), "the name lies outside the head text");
        fuzz_check(at_piece(d, fn, want.fn), "the name is not the one after /cgi-bin/");
        if (post) {
            fuzz_check(pa.ref == d->body && pa.size == d->recv, "the parameters are not the body");
        } else {
            fuzz_check(inside_head_text(d, pa), "the parameters lie outside the head text");
            fuzz_check(at_piece(d, pa, want.pa), "the parameters are not the text after ?");
        }
        break;
    default:
        fuzz_fail("a result that no decoder gives");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static socket_data d;
    memset(&d, 0, sizeof d);
    d.sock = -1;
    // The decoders must hold up on any head, also one that the loop would
    // not pass on (no blank line yet): then the record has no content.
    if (!record_fill(&d, data, size)) {
        socketdata_init(&d); // gives back what content storage it took
        memcpy(d.head, data, size < sizeof d.head ? size : sizeof d.head);
        d.used = static_cast<uint32_t>(size < sizeof d.head ? size : sizeof d.head);
    }
    check_decoder(&d, false);
    check_decoder(&d, true);
    socketdata_init(&d); // gives back the content storage
    return 0;
}
