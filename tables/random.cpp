// random.cpp - random bytes from the kernel, for salts, session tokens and
// the key of the remembered credentials.
#include "tables/tables.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

bool random_fill(void* out, size_t n)
{
    uchar* p = static_cast<uchar*>(out);
    int fd = -1; // /dev/urandom, once getrandom has answered ENOSYS
    while (n != 0) {
        ssize_t got = fd < 0 ? getrandom(p, n, 0) : read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOSYS && fd < 0) {
            fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            continue;
        }
        if (got <= 0)
            break;
        p += got;
        n -= static_cast<size_t>(got);
    }
    if (fd >= 0)
        close(fd);
    return n == 0;
}
