// head_fields_fuzz.cpp - the head-field readers on any head (those of
// every build and the two of the web interface option, whose code every
// build holds): each must read nothing past the head text, leave head as it
// was, and agree with the plain reading of its field.
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

using namespace qbweb_fuzz;

namespace {

// atoi's reading of text from at: white space, one sign, digits; clamped to
// the int32 range as the server clamps it, and taken as unsigned.
unsigned int number_model(const std::string& text, size_t at)
{
    size_t p = at;
    while (p < text.size() && strchr(" \t\n\v\f\r", text[p]) != nullptr && text[p] != '\0')
        ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-'))
        negative = text[p++] == '-';
    int64_t n = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        n = n * 10 + (text[p++] - '0');
        if (n > int64_t(INT32_MAX) + 1)
            n = int64_t(INT32_MAX) + 1; // already beyond either end of the range
    }
    if (negative)
        n = -n;
    if (n > INT32_MAX)
        n = INT32_MAX;
    if (n < INT32_MIN)
        n = INT32_MIN;
    return static_cast<unsigned int>(static_cast<int32_t>(n));
}

unsigned int field_model(const std::string& text, const std::string& name, std::string* value);

// The first "Content-Length" anywhere; only without one, the first field
// line of that name in any case.
unsigned int content_size_model(const std::string& text)
{
    size_t at = text.find("Content-Length");
    if (at == std::string::npos) {
        std::string value;
        return field_model(text, "Content-Length", &value) != 0 ? number_model(value, 0) : 0;
    }
    if (at + 15 > text.size())
        return 0;
    size_t p = at + 15;
    while (p < text.size() && !(text[p] >= '0' && text[p] <= '9') && text[p] != '\r' &&
           text[p] != '\n')
        ++p;
    if (p == text.size())
        return 0;
    return number_model(text, p);
}

unsigned int connection_model(const std::string& text)
{
    size_t at = text.find("Connection");
    if (at == std::string::npos || at + 11 > text.size())
        return 0;
    size_t line_end = text.find("\r\n", at + 11);
    if (line_end == std::string::npos)
        return 0;
    size_t keep = text.find("keep-alive", at + 11);
    return keep != std::string::npos && keep + 10 <= line_end ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static socket_data d; // one record, zeroed again for every input
    memset(&d, 0, sizeof d);
    d.sock = -1;
    size_t take = size < sizeof d.head ? size : sizeof d.head;
    memcpy(d.head, data, take);
    d.used = static_cast<uint32_t>(take);
    std::string text = head_text(&d);
    static char before[sizeof d.head];
    memcpy(before, d.head, sizeof d.head);

    head_poison(&d);
    unsigned int length = qbweb_content_size(&d);
    unsigned int keep = qbweb_connection(&d);
    string_reference host = {nullptr, 0};
    unsigned int hosts = qbweb_head_field(&d, "Host", &host);
    unsigned int gzip = qbweb_web_gzip(&d);
    int64_t since = 0;
    bool has_since = qbweb_web_modified_since(&d, &since);
    head_unpoison(&d);

    std::string host_want;
    fuzz_check(hosts == field_model(text, "Host", &host_want), "Host fields differ from their reading");
    if (hosts != 0) {
        fuzz_check(host.ref >= d.head && host.ref + host.size <= d.head + text.size(),
                   "the Host value lies outside the head text");
        fuzz_check(std::string(host.ref, host.size) == host_want, "the Host value differs");
    }

    fuzz_check(memcmp(before, d.head, sizeof d.head) == 0, "head changed");
    fuzz_check(length == content_size_model(text), "content length differs from its reading");
    fuzz_check(keep == connection_model(text), "keep-alive differs from its reading");
    fuzz_check(gzip == gzip_model(text), "Accept-Encoding differs from its reading");
    int64_t since_wanted = 0;
    bool has_since_wanted = modified_since_model(text, &since_wanted);
    fuzz_check(has_since == has_since_wanted, "If-Modified-Since read where it is none, or missed");
    fuzz_check(!has_since || since == since_wanted, "If-Modified-Since differs from its reading");
    return 0;
}
