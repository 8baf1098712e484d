/* bits/os_defines.h in front of the C++ library's own, for Debian's C++
   library (configured for glibc) compiled against musl. It answers what
   that library's headers take from glibc's:
   - __GLIBC_PREREQ: musl has what those glibc versions brought (gets gone,
     isinf and isnan as macros only, the threads in the C library);
   - __locale_t, the locale handle's old name (musl's locale_t);
   - the _IS* classes, glibc's bits of the table that __ctype_b_loc()
     returns, which musl lays out the same way for this very use;
   - the pthread_*_clock* functions, declared (see glibc-names.c). */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 1
#endif
#include_next <bits/os_defines.h>

#ifndef QBWEB_MUSL_OS_DEFINES
#define QBWEB_MUSL_OS_DEFINES 1

#include <locale.h>
#include <pthread.h>
#include <time.h>

typedef locale_t __locale_t;

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define QBWEB_IS_BIT(bit) (1 << (bit))
#else
#define QBWEB_IS_BIT(bit) ((bit) < 8 ? ((1 << (bit)) << 8) : ((1 << (bit)) >> 8))
#endif
enum {
    _ISupper = QBWEB_IS_BIT(0),
    _ISlower = QBWEB_IS_BIT(1),
    _ISalpha = QBWEB_IS_BIT(2),
    _ISdigit = QBWEB_IS_BIT(3),
    _ISxdigit = QBWEB_IS_BIT(4),
    _ISspace = QBWEB_IS_BIT(5),
    _ISprint = QBWEB_IS_BIT(6),
    _ISgraph = QBWEB_IS_BIT(7),
    _ISblank = QBWEB_IS_BIT(8),
    _IScntrl = QBWEB_IS_BIT(9),
    _ISpunct = QBWEB_IS_BIT(10),
    _ISalnum = QBWEB_IS_BIT(11)
};

extern "C" {
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
}
#endif
