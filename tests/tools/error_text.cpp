// error_text.cpp - a test tool: for each error name given, prints the line
// NUMBER:TEXT, the number and the strerror text that the C library it is
// built with has for it. Built with the server, and run under the same
// emulator, it gives the words of the target's own C library (glibc's
// "Address already in use" is musl's "Address in use"), so the tests compare
// the server's messages with those, byte for byte.
// Usage: qbweb_error_text NAME... (names: see ERRORS)
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct named_error {
    const char* name;
    int number;
};

// The errors whose messages the tests see.
constexpr named_error ERRORS[] = {{"EADDRINUSE", EADDRINUSE},
                                  {"EMFILE", EMFILE},
                                  {"EIO", EIO},
                                  {"ENOENT", ENOENT},
                                  {"ENOTDIR", ENOTDIR}};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const named_error* found = nullptr;
        for (const named_error& e : ERRORS)
            if (strcmp(e.name, argv[i]) == 0)
                found = &e;
        if (found == nullptr) {
            fprintf(stderr, "qbweb_error_text: no error named %s\n", argv[i]);
            return 2;
        }
        printf("%d:%s\n", found->number, strerror(found->number));
    }
    return 0;
}
