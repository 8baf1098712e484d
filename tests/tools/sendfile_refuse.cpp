// sendfile_refuse.cpp - a stand-in for the C library's sendfile that the
// tests put in front of the server, to make the kernel's refusal happen on
// demand. Preloaded into the real binary (LD_PRELOAD) or linked into the
// unit tests, it takes the place of sendfile and sendfile64 and is steered
// by the environment, read at every call:
//
//   QBWEB_SENDFILE_REFUSE  EINVAL or ENOSYS: calls fail with that error once
//                          the file position has reached ..._AFTER; unset
//                          or anything else, every call goes to the kernel
//   QBWEB_SENDFILE_AFTER   the bytes of a file that go out by the kernel's
//                          sendfile before the refusals start (default 0);
//                          a call is cut short so as not to pass that point
//   QBWEB_SENDFILE_LOG     a file that gets one line per call, appended:
//                          "<position> <count> <result> <error>", the error
//                          as its name for EINVAL, ENOSYS and EAGAIN (their
//                          numbers differ from one CPU to another), else as
//                          its number, 0 for none
//
// The point is taken from the file position (or *offset), so a new file
// starts again at 0 and the stand-in keeps no state of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The error that QBWEB_SENDFILE_REFUSE names, or 0.
int refusal()
{
    const char* name = getenv("QBWEB_SENDFILE_REFUSE");
    if (name == nullptr)
        return 0;
    if (strcmp(name, "EINVAL") == 0)
        return EINVAL;
    if (strcmp(name, "ENOSYS") == 0)
        return ENOSYS;
    return 0;
}

void log_call(long long position, size_t count, long result, int error)
{
    const char* path = getenv("QBWEB_SENDFILE_LOG");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char number[16];
    const char* name = number;
    switch (error) {
    case EINVAL:
        name = "EINVAL";
        break;
    case ENOSYS:
        name = "ENOSYS";
        break;
    case EAGAIN:
        name = "EAGAIN";
        break;
    default:
        (void)snprintf(number, sizeof number, "%d", error);
    }
    char line[96];
    int n = snprintf(line, sizeof line, "%lld %zu %ld %s\n", position, count, result, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof line)
        (void)write(fd, line, static_cast<size_t>(n));
    (void)close(fd);
}

// One call, with the kernel's call number that matches the offset's width.
// position is where the read starts (*offset, or the file position).
long stand_in(long number, int out_fd, int in_fd, void* offset, long long position, size_t count)
{
    int saved = errno;
    int error = refusal();
    long long after = 0;
    if (const char* text = getenv("QBWEB_SENDFILE_AFTER"))
        after = atoll(text);
    long result = -1;
    if (error != 0 && position >= after) {
        errno = error;
    } else {
        if (error != 0 && static_cast<unsigned long long>(after - position) < count)
            count = static_cast<size_t>(after - position);
        errno = saved;
        result = syscall(number, out_fd, in_fd, offset, count);
    }
    int reported = result < 0 ? errno : 0;
    log_call(position, count, result, reported);
    errno = reported != 0 ? reported : saved;
    return result;
}

long long position_of(int in_fd, const void* offset, size_t width)
{
    if (offset == nullptr)
        return static_cast<long long>(lseek(in_fd, 0, SEEK_CUR));
    if (width == sizeof(long long))
        return *static_cast<const long long*>(offset);
    return *static_cast<const long*>(offset);
}

#ifdef SYS_sendfile64
constexpr long SENDFILE_64 = SYS_sendfile64; // a 32-bit system: the 64-bit call
#else
constexpr long SENDFILE_64 = SYS_sendfile; // a 64-bit system: one call for both
#endif

} // namespace

extern "C" {

// The 64-bit form, which a 32-bit build with 64-bit file offsets calls.
ssize_t sendfile64(int out_fd, int in_fd, long long* offset, size_t count)
{
    long long position = position_of(in_fd, offset, sizeof *offset);
    return stand_in(SENDFILE_64, out_fd, in_fd, offset, position, count);
}

// The plain form, with the offset type this file is compiled with.
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count)
{
    long number = sizeof(off_t) == sizeof(long long) ? SENDFILE_64 : SYS_sendfile;
    long long position = position_of(in_fd, offset, sizeof *offset);
    return stand_in(number, out_fd, in_fd, offset, position, count);
}

} // extern "C"
