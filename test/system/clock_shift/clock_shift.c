/* Moves the wall clock for one process tree and nothing else, for the system tests.
 *
 * Preloaded (LD_PRELOAD) into the agent, it adds an offset to what clock_gettime()
 * returns for the CLOCK_REALTIME clocks, and to gettimeofday() and time(). The offset is
 * read at every call from the file that QV_CLOCK_OFFSET_FILE names: seconds, with an
 * optional sign and fraction ("-3600", "86400", "1.5"). No variable, or no file, or a
 * file that does not hold such a number: no offset. The monotonic and boot clocks, and
 * the kernel's own deadlines (a timed wait's CLOCK_REALTIME deadline), keep real time, so
 * a deadline computed before the offset changes straddles the change as it would a real
 * clock step.
 *
 * Only open, read and close are used to read the file: nothing here reads a clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_nanoseconds(void)
{
    const char *path = getenv("QV_CLOCK_OFFSET_FILE");
    if (path == NULL || *path == '\0')
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';

    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    int negative = 0;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return 0;
    long long seconds = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (seconds > 1000000000LL)         /* some thirty years is plenty */
            return 0;
        seconds = seconds * 10 + (*p - '0');
    }
    long long fraction = 0, scale = 1000000000LL;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p) {
            if (scale > 1) {
                scale /= 10;
                fraction += (*p - '0') * scale;
            }
        }
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    if (*p != '\0')
        return 0;
    long long total = seconds * 1000000000LL + fraction;
    return negative ? -total : total;
}

static void shift(struct timespec *ts, long long offset)
{
    long long ns = (long long)ts->tv_nsec + offset % 1000000000LL;
    long long s = (long long)ts->tv_sec + offset / 1000000000LL;
    while (ns < 0) {
        ns += 1000000000LL;
        --s;
    }
    while (ns >= 1000000000LL) {
        ns -= 1000000000LL;
        ++s;
    }
    ts->tv_sec = (time_t)s;
    ts->tv_nsec = (long)ns;
}

static int (*next_clock_gettime)(clockid_t, struct timespec *);

__attribute__((constructor)) static void find_next_clock_gettime(void)
{
    next_clock_gettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
}

static int real_clock_gettime(clockid_t clock, struct timespec *ts)
{
    int (*next)(clockid_t, struct timespec *) = next_clock_gettime;
    if (next == NULL)
        return (int)syscall(SYS_clock_gettime, clock, ts);
    return next(clock, ts);
}

static int is_wall_clock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_REALTIME_ALARM;
}

int clock_gettime(clockid_t clock, struct timespec *ts)
{
    int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && is_wall_clock(clock))
        shift(ts, offset_nanoseconds());
    return rc;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    (void)tz;
    struct timespec ts;
    int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

time_t time(time_t *out)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
