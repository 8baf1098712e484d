// listen.cpp - the addresses to listen on, as the environment or the build
// chooses them. Linked in only where the build offers the choice
// (QBWEB_LISTEN_CHOICE): without it the server listens on every address
// and carries no address parser.
#include "server/server.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

unsigned int listen_read(const char* list, listen_address* at)
{
    unsigned int n = 0;
    for (const char* p = list; *p != '\0'; ++p) {
        size_t length = strcspn(p, ", \t");
        if (length == 0)
            continue;
        char word[48]; // the longest IPv6 text and its zero, or what is shown of a longer word
        size_t kept = length < sizeof word ? length : sizeof word - 1;
        memcpy(word, p, kept);
        word[kept] = '\0';
        bool parsed = false;
        if (n < QBWEB_LISTEN_MAX && kept == length) {
            listen_address* a = &at[n];
            memset(a, 0, sizeof *a);
            a->v6.sin6_family = AF_INET6;
            parsed = inet_pton(AF_INET6, word, &a->v6.sin6_addr) == 1;
            if (!parsed) {
                a->v4.sin_family = AF_INET;
                parsed = inet_pton(AF_INET, word, &a->v4.sin_addr) == 1;
            }
        }
        if (!parsed) {
            char line[128];
            size_t k =
                qbweb_format(line, sizeof line, "can not listen on %s, %s.\n", word,
                             n == QBWEB_LISTEN_MAX ? "more than 4 addresses" : "not an address");
            (void)write(STDOUT_FILENO, line, k);
            return 0;
        }
        ++n;
        p += length - 1;
    }
    return n;
}

int listen_chosen(listen_address* at, const char* built_in)
{
    const char* list = getenv("QBWEB_LISTEN");
    if (list == nullptr || list[0] == '\0')
        list = built_in;
    if (list[0] == '\0')
        return 0;
    unsigned int n = listen_read(list, at);
    return n == 0 ? -1 : static_cast<int>(n);
}
