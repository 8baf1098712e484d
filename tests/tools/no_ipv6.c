/* no_ipv6.c - a test tool, preloaded into the server (LD_PRELOAD): an IPv6
 * socket fails with EAFNOSUPPORT, as on a kernel built without IPv6; every
 * other socket is the C library's own. */
#define _GNU_SOURCE /* RTLD_NEXT */
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

typedef int (*socket_call)(int, int, int);

int socket(int domain, int type, int protocol)
{
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    /* The next definition after this one: the C library's. */
    socket_call next;
    *(void**)&next = dlsym(RTLD_NEXT, "socket"); /* POSIX's way to a function pointer */
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(domain, type, protocol);
}
