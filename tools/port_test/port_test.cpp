// port_test: the agent's TCP port probe. Makes one TCP connection to a port of a host
// (IPv4 or IPv6) and prints how long it took, in the form the agent's port test reads:
//
//   Total: MS            the connection was made after MS milliseconds ("%.3f")
//   ERROR: REASON        it was not (refused, timed out, unresolvable, ...)
//
// Options: -h host (name or address), -p port (1-65535), -t seconds (the whole probe,
// name lookup included; default 5; the time printed is the connection's alone), -o (one probe, then exit: the only mode), -i
// interface (the connection leaves by it, SO_BINDTODEVICE).
//
// Output is line-buffered. Exit status: 0 connected, 1 not, 2 bad usage.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    const char* host = nullptr;
    long port = -1;
    long timeoutSeconds = 5;
    const char* interface = nullptr;
};

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

int usage(const char* reason) {
    std::printf("ERROR: %s\n", reason);
    std::fprintf(stderr, "usage: port_test -h host -p port [-t seconds] [-o] [-i interface]\n");
    return 2;
}

bool parseNumber(const char* text, long low, long high, long* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// One connection attempt to `address` within `remainingMs`. 0 connected; else an errno.
int connectOnce(const addrinfo* address, const char* interface, int remainingMs) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) return errno;
    if (interface != nullptr &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface, static_cast<socklen_t>(std::strlen(interface))) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    int error = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int rc;
            do {
                rc = poll(&pfd, 1, remainingMs);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                error = ETIMEDOUT;
            } else if (rc < 0) {
                error = errno;
            } else {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    close(fd);
    return error;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "h:p:t:oi:")) != -1) {
        switch (c) {
            case 'h':
                o.host = optarg;
                break;
            case 'p':
                if (!parseNumber(optarg, 1, 65535, &o.port)) return usage("invalid port");
                break;
            case 't':
                if (!parseNumber(optarg, 1, 86400, &o.timeoutSeconds)) return usage("invalid timeout");
                break;
            case 'o':
                break;
            case 'i':
                o.interface = optarg;
                break;
            default:
                return usage("invalid option");
        }
    }
    if (optind != argc) return usage("unexpected argument");
    if (o.host == nullptr || o.host[0] == '\0') return usage("no host");
    if (o.port < 0) return usage("no port");
    if (o.interface != nullptr && (o.interface[0] == '\0' || std::strlen(o.interface) >= IFNAMSIZ)) {
        return usage("invalid interface");
    }

    double deadline = nowMs() + static_cast<double>(o.timeoutSeconds) * 1000.0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* addresses = nullptr;
    std::string service = std::to_string(o.port);
    int rc = getaddrinfo(o.host, service.c_str(), &hints, &addresses);
    if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_NODATA) {
        // A literal of a family without a configured address still gets its own error.
        hints.ai_flags = 0;
        rc = getaddrinfo(o.host, service.c_str(), &hints, &addresses);
    }
    if (rc != 0) {
        std::printf("ERROR: cannot resolve %s: %s\n", o.host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return 1;
    }
    // The time of the connection alone, the name lookup left out.
    double connectStart = nowMs();
    int error = ETIMEDOUT;
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        double remaining = deadline - nowMs();
        if (remaining <= 0) {
            error = ETIMEDOUT;
            break;
        }
        error = connectOnce(a, o.interface, remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining) + 1);
        if (error == 0) break;
    }
    freeaddrinfo(addresses);
    if (error != 0) {
        std::printf("ERROR: %s\n", std::strerror(error));
        return 1;
    }
    std::printf("Total: %.3f\n", nowMs() - connectStart);
    return 0;
}
