/* glibc-names.c - the glibc functions and objects that Debian's C++ library
   (libstdc++.a, built against glibc) calls and musl does not have under
   that name or in that form. Only programs that link the C++ library (the
   unit tests) take anything from here; the server takes nothing.

   The C++ library reads three fields of glibc's locale object directly (the
   character class table and the two case tables of the "C" locale), so its
   locale handles come from here: one "C" locale in glibc's layout, whose
   first words (glibc's per-category data, all null) are also exactly musl's
   "C" locale, so the handle goes on to musl's *_l functions and uselocale
   as it is. Other locales than "C" are not there (ENOENT), as a board's
   firmware has none either.

   The pthread_*_clock* functions are called from the C++ headers' inline
   code, compiled against musl: their times are musl's struct timespec. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

/* musl has these for glibc's binaries, in glibc's layout, undeclared. */
const unsigned short** __ctype_b_loc(void);
const int** __ctype_tolower_loc(void);
const int** __ctype_toupper_loc(void);

struct glibc_locale {
    const void* categories[13];
    const unsigned short* class_table;
    const int* lower_table;
    const int* upper_table;
    const char* names[13];
};

static struct glibc_locale c_locale;

locale_t __newlocale(int mask, const char* name, locale_t base)
{
    (void)mask;
    (void)base;
    if (name == NULL) {
        errno = EINVAL;
        return 0;
    }
    if (strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0 && name[0] != '\0') {
        errno = ENOENT;
        return 0;
    }
    if (c_locale.class_table == NULL) {
        c_locale.class_table = *__ctype_b_loc();
        c_locale.lower_table = *__ctype_tolower_loc();
        c_locale.upper_table = *__ctype_toupper_loc();
        for (size_t i = 0; i < sizeof c_locale.names / sizeof c_locale.names[0]; ++i)
            c_locale.names[i] = "C";
    }
    return (locale_t)(void*)&c_locale;
}

locale_t __duplocale(locale_t l) { return l; }

void __freelocale(locale_t l) { (void)l; }

size_t __strftime_l(char* s, size_t n, const char* format, const struct tm* tm, locale_t l)
{
    return strftime_l(s, n, format, tm, l);
}

/* 0: the C++ library takes the process for one that may have threads, and
   counts references atomically. */
char __libc_single_threaded = 0;

/* No such lookup here: the unwinder falls back to dl_iterate_phdr. */
int _dl_find_object(void* address, void* result)
{
    (void)address;
    (void)result;
    return -1;
}

/* The time of clock `clock` given in `at`, as a time of CLOCK_REALTIME. */
static struct timespec realtime_of(clockid_t clock, const struct timespec* at)
{
    struct timespec t = *at;
    if (clock == CLOCK_REALTIME)
        return t;
    struct timespec now_clock, now_real;
    clock_gettime(clock, &now_clock);
    clock_gettime(CLOCK_REALTIME, &now_real);
    t.tv_sec += now_real.tv_sec - now_clock.tv_sec;
    t.tv_nsec += now_real.tv_nsec - now_clock.tv_nsec;
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        --t.tv_sec;
    } else if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
    return t;
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* at)
{
    struct timespec t = realtime_of(clock, at);
    return pthread_mutex_timedlock(m, &t);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock,
                           const struct timespec* at)
{
    struct timespec t = realtime_of(clock, at);
    return pthread_cond_timedwait(c, m, &t);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at)
{
    struct timespec t = realtime_of(clock, at);
    return pthread_rwlock_timedrdlock(l, &t);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at)
{
    struct timespec t = realtime_of(clock, at);
    return pthread_rwlock_timedwrlock(l, &t);
}
