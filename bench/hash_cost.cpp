// hash_cost.cpp - what one password check costs on this machine: the time
// of shacrypt_check for "$5$" and "$6$" hashes at a number of rounds.
//
// usage: hash_cost [ROUNDS [SECONDS]]
// ROUNDS defaults to 5000 (a hash without rounds=), SECONDS, the least time
// measured for each kind, to 2. For each kind it prints one line:
//   $5$ rounds=5000: 3.21 ms per check, 311.5 checks per second (62 checks)
// and exits 1 if a check of the right password fails or one of a wrong
// password passes.
#include "tables/tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double seconds_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long rounds = argc > 1 ? strtoul(argv[1], nullptr, 10) : 5000;
    double least = argc > 2 ? atof(argv[2]) : 2.0;
    if (rounds < 1000 || rounds > 999999999 || !(least > 0) || argc > 3) {
        fprintf(stderr, "usage: %s [ROUNDS (1000..999999999) [SECONDS]]\n", argv[0]);
        return 2;
    }
    const char password[] = "a board's own password";
    int status = 0;
    const char* const kinds[] = {"$5$", "$6$"};
    for (const char* kind : kinds) {
        char setting[32];
        snprintf(setting, sizeof setting, "%srounds=%lu$", kind, rounds);
        char hash[SHACRYPT_HASH_ROOM];
        size_t n =
            shacrypt_make(hash, sizeof hash, password, strlen(password), setting, strlen(setting));
        if (n == 0) {
            fprintf(stderr, "%s: no hash made\n", kind);
            return 1;
        }
        if (shacrypt_check("a board's own passwore", strlen(password), hash, n)) {
            fprintf(stderr, "%s: a wrong password passed\n", kind);
            status = 1;
        }
        unsigned long checks = 0;
        double start = seconds_now(), elapsed = 0;
        do {
            if (!shacrypt_check(password, strlen(password), hash, n)) {
                fprintf(stderr, "%s: the right password failed\n", kind);
                return 1;
            }
            ++checks;
            elapsed = seconds_now() - start;
        } while (elapsed < least);
        printf("%s rounds=%lu: %.2f ms per check, %.1f checks per second (%lu checks)\n", kind,
               rounds, elapsed * 1000 / static_cast<double>(checks),
               static_cast<double>(checks) / elapsed, checks);
    }
    return status;
}
