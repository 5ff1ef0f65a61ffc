/* Writes the agent's pid file late, for the system tests of its service.
 *
 * Preloaded (LD_PRELOAD) into the agent, it holds the daemon's pidfile_write() back for
 * QV_PIDFILE_DELAY_MS milliseconds (2000 without the variable), as a busy device might,
 * so that the file stays empty for a while after the agent's first process has exited:
 * a service manager that reads it then finds no pid. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

struct pidfh;

int pidfile_write(struct pidfh* handle) {
    int (*real)(struct pidfh*) = (int (*)(struct pidfh*))dlsym(RTLD_NEXT, "pidfile_write");
    const char* text = getenv("QV_PIDFILE_DELAY_MS");
    long ms = text != NULL ? strtol(text, NULL, 10) : 2000;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(handle);
}
