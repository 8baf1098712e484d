// accept_refuse.cpp - a stand-in for the C library's accept that the tests
// preload into the server (LD_PRELOAD), to make accept fail as it does when
// the system is out of descriptors or buffers. It takes the place of accept
// and accept4 and is steered by the environment, read at every call:
//
//   QBWEB_ACCEPT_REFUSE  a file; while it exists, every call fails with the
//                        error that its first word names (ENFILE, ENOBUFS,
//                        ENOMEM or EMFILE) and the connection stays queued;
//                        otherwise, and when unset, calls go to the library
//   QBWEB_ACCEPT_LOG     a file that gets one line, "refused", appended for
//                        every call that failed so
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The error that the steering file names, or 0 when calls go through.
int refusal()
{
    const char* path = getenv("QBWEB_ACCEPT_REFUSE");
    if (path == nullptr)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char word[16] = {};
    ssize_t n = read(fd, word, sizeof word - 1);
    (void)close(fd);
    if (n <= 0)
        return 0;
    static const struct {
        const char* name;
        int error;
    } errors[] = {{"ENFILE", ENFILE}, {"ENOBUFS", ENOBUFS}, {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}};
    for (const auto& e : errors)
        if (strncmp(word, e.name, strlen(e.name)) == 0)
            return e.error;
    return 0;
}

void log_refusal()
{
    const char* path = getenv("QBWEB_ACCEPT_LOG");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static const char LINE[] = "refused\n";
    (void)write(fd, LINE, sizeof LINE - 1);
    (void)close(fd);
}

// Fails the call as the steering file says and returns true, or returns
// false with errno as it was.
bool refused()
{
    int saved = errno;
    int error = refusal();
    if (error == 0) {
        errno = saved;
        return false;
    }
    log_refusal();
    errno = error;
    return true;
}

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int accept(int fd, sockaddr* address, socklen_t* length)
{
    if (refused())
        return -1;
    static auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    return real(fd, address, length);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
{
    if (refused())
        return -1;
    static auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return real(fd, address, length, flags);
}

} // extern "C"
