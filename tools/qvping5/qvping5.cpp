// qvping5: the agent's ping tool. Sends one ICMP echo request per interval to one target
// (IPv4 or IPv6) and prints one line per probe, per reply and per error, in the form the
// agent's ping test reads:
//
//   {ip:ADDRESS}                                   the address pinged
//   {|0|SEQ|SEC|USEC|}                             probe SEQ sent at SEC.USEC
//   {|1|CODE|AUX|MESSAGE| SEQ|SEC|USEC|RTT|}       reply (CODE 0) or ICMP error for SEQ
//   {|.SENT|RECEIVED|}                             summary every -Q seconds
//   anything else                                  an error text
//
// CODE is 0 for an echo reply, else the ICMP type of the error in IPv4 terms (3
// destination unreachable, 11 time exceeded, 12 parameter problem) with AUX its code.
// Options (all the agent passes): -l loop until killed, -i interval in ms, -b payload
// bytes, -w first sequence number, -M don't fragment, -O type of service, -6 IPv6,
// -A print the address (always done), -Q summary period in s, -I interface.
//
// Uses an ICMP datagram socket when the system allows unprivileged ping, else a raw
// socket.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int PAYLOAD_MAX = 65000;
constexpr int SEQUENCE_SLOTS = 65536;

struct Options {
    bool loop = false;
    long intervalMs = 1000;
    long dataSize = 56;
    unsigned long firstSequence = 0;
    bool dontFragment = false;
    int tos = -1;
    bool ipv6 = false;
    long summarySeconds = 0;
    const char* interface = nullptr;
    const char* target = nullptr;
};

struct Probe {
    uint64_t sequence = 0;
    timespec sentMono{};
    bool pending = false;
    bool answered = false;
};

struct Pinger {
    int fd = -1;
    int family = AF_INET;
    bool datagram = false;
    uint16_t ident = 0;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    std::vector<Probe> probes = std::vector<Probe>(SEQUENCE_SLOTS);
    uint64_t sent = 0;
    uint64_t received = 0;
};

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool parseNumber(const char* text, long min, long max, long* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    *value = static_cast<long>(parsed);
    return true;
}

int usage() {
    line("ERROR: usage: qvping5 [-l] [-i ms] [-b bytes] [-w seq] [-M] [-O tos] [-6] [-A] [-Q s] [-I if] target");
    return 1;
}

timespec now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

double millisecondsBetween(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) * 1000.0 + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e6;
}

uint16_t checksum(const unsigned char* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

bool resolve(Pinger* p, const Options& o) {
    addrinfo hints{};
    hints.ai_family = o.ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(o.target, nullptr, &hints, &result);
    if (rc != 0 && !o.ipv6) {
        // A name or literal with IPv6 only.
        hints.ai_family = AF_UNSPEC;
        rc = getaddrinfo(o.target, nullptr, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        line("%s: address not found", o.target);
        return false;
    }
    std::memcpy(&p->target, result->ai_addr, result->ai_addrlen);
    p->targetLength = result->ai_addrlen;
    p->family = result->ai_family;
    freeaddrinfo(result);
    return true;
}

bool openSocket(Pinger* p, const Options& o) {
    int protocol = p->family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    p->fd = socket(p->family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    p->datagram = p->fd >= 0;
    if (p->fd < 0) p->fd = socket(p->family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (p->fd < 0) {
        line("ERROR: socket: %s", std::strerror(errno));
        return false;
    }
    p->ident = static_cast<uint16_t>(getpid());
    int on = 1;
    if (p->family == AF_INET) {
        setsockopt(p->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        if (o.dontFragment) {
            int mode = IP_PMTUDISC_DO;
            if (setsockopt(p->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0) {
                line("ERROR: IP_MTU_DISCOVER: %s", std::strerror(errno));
                return false;
            }
        }
        if (o.tos >= 0 && setsockopt(p->fd, IPPROTO_IP, IP_TOS, &o.tos, sizeof o.tos) != 0) {
            line("ERROR: IP_TOS: %s", std::strerror(errno));
            return false;
        }
    } else {
        setsockopt(p->fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        if (o.dontFragment) {
            int mode = IPV6_PMTUDISC_DO;
            if (setsockopt(p->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode) != 0) {
                line("ERROR: IPV6_MTU_DISCOVER: %s", std::strerror(errno));
                return false;
            }
        }
        if (o.tos >= 0 && setsockopt(p->fd, IPPROTO_IPV6, IPV6_TCLASS, &o.tos, sizeof o.tos) != 0) {
            line("ERROR: IPV6_TCLASS: %s", std::strerror(errno));
            return false;
        }
        if (!p->datagram) {
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
            setsockopt(p->fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
        }
    }
    if (o.interface != nullptr && setsockopt(p->fd, SOL_SOCKET, SO_BINDTODEVICE, o.interface,
                                             static_cast<socklen_t>(std::strlen(o.interface))) != 0) {
        line("ERROR: interface %s: %s", o.interface, std::strerror(errno));
        return false;
    }
    return true;
}

// Sends probe `sequence`; a failed send prints the system's error text.
void sendProbe(Pinger* p, uint64_t sequence, std::vector<unsigned char>& packet) {
    auto* header = reinterpret_cast<icmphdr*>(packet.data());
    std::memset(header, 0, sizeof *header);
    header->type = p->family == AF_INET6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    header->un.echo.id = htons(p->ident);
    header->un.echo.sequence = htons(static_cast<uint16_t>(sequence));
    // The kernel computes the ICMPv6 checksum.
    if (p->family == AF_INET) header->checksum = checksum(packet.data(), packet.size());
    Probe& probe = p->probes[sequence % SEQUENCE_SLOTS];
    probe.sequence = sequence;
    probe.sentMono = now(CLOCK_MONOTONIC);
    probe.pending = true;
    probe.answered = false;
    timespec wall = now(CLOCK_REALTIME);
    line("{|0|%llu|%lld|%ld|}", static_cast<unsigned long long>(sequence), static_cast<long long>(wall.tv_sec),
         wall.tv_nsec / 1000);
    p->sent++;
    ssize_t rc =
        sendto(p->fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&p->target), p->targetLength);
    if (rc < 0) line("%s", std::strerror(errno));
}

// Reports the answer (reply or ICMP error) to the probe with the 16-bit sequence `wire`.
void answer(Pinger* p, uint16_t wire, int code, int aux, const char* message) {
    Probe& probe = p->probes[wire];
    if (!probe.pending && !probe.answered) return;  // not ours, or long gone
    if (probe.answered) {
        if (code == 0) line("duplicate for [%llu]", static_cast<unsigned long long>(probe.sequence));
        return;
    }
    timespec mono = now(CLOCK_MONOTONIC);
    timespec wall = now(CLOCK_REALTIME);
    probe.pending = false;
    probe.answered = true;
    if (code == 0) p->received++;
    line("{|1|%d|%d|%s| %llu|%lld|%ld|%.3f|}", code, aux, message, static_cast<unsigned long long>(probe.sequence),
         static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000, millisecondsBetween(probe.sentMono, mono));
}

const char* errorMessage(int code) {
    switch (code) {
        case 3:
            return "Destination unreachable";
        case 11:
            return "Time exceeded";
        case 12:
            return "Parameter problem";
        default:
            return "ICMP error";
    }
}

// ICMPv6 error types in IPv4 terms.
int ipv4Type(int family, int type) {
    if (family == AF_INET) return type;
    switch (type) {
        case ICMP6_DST_UNREACH:
            return 3;
        case ICMP6_PACKET_TOO_BIG:
            return 3;
        case ICMP6_TIME_EXCEEDED:
            return 11;
        default:
            return 12;
    }
}

// Errors that the kernel queued for a sent probe (datagram sockets, and local errors).
void readErrorQueue(Pinger* p) {
    for (;;) {
        unsigned char data[1024];
        unsigned char control[512];
        iovec io{data, sizeof data};
        sockaddr_storage from{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(p->fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (length < 0) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (!((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))) {
                continue;
            }
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            if (length < static_cast<ssize_t>(sizeof(icmphdr))) continue;
            icmphdr header;
            std::memcpy(&header, data, sizeof header);
            uint16_t wire = ntohs(header.un.echo.sequence);
            if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6) {
                // Raw sockets get the ICMP error itself as well; answer it once, there.
                if (p->datagram) {
                    int type = ipv4Type(p->family, error.ee_type);
                    answer(p, wire, type, error.ee_code, errorMessage(type));
                }
            } else if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
                if (error.ee_errno == EMSGSIZE) {
                    line("%s", std::strerror(EMSGSIZE));
                } else if (error.ee_errno != 0) {
                    line("%s", std::strerror(static_cast<int>(error.ee_errno)));
                }
            }
        }
    }
}

void readReply(Pinger* p, long dataSize) {
    unsigned char buffer[PAYLOAD_MAX + 128];
    ssize_t length = recv(p->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) readErrorQueue(p);
        return;
    }
    const unsigned char* icmp = buffer;
    size_t icmpLength = static_cast<size_t>(length);
    if (p->family == AF_INET && !p->datagram) {
        if (icmpLength < sizeof(iphdr)) {
            line("received packet too short for ICMP (%zd bytes)", length);
            return;
        }
        size_t headerLength = static_cast<size_t>((buffer[0] & 0x0f) * 4);
        if (headerLength > icmpLength) headerLength = icmpLength;
        icmp += headerLength;
        icmpLength -= headerLength;
    }
    if (icmpLength < sizeof(icmphdr)) {
        line("received packet too short for ICMP (%zu bytes)", icmpLength);
        return;
    }
    icmphdr header;
    std::memcpy(&header, icmp, sizeof header);
    int echoReply = p->family == AF_INET6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
    if (header.type == echoReply) {
        if (!p->datagram && ntohs(header.un.echo.id) != p->ident) return;
        if (icmpLength < sizeof(icmphdr) + static_cast<size_t>(dataSize)) {
            line("received packet too short for ICMP (%zu bytes)", icmpLength);
            return;
        }
        answer(p, ntohs(header.un.echo.sequence), 0, 0, "Echo reply");
        return;
    }
    if (p->datagram) return;
    // An ICMP error carrying the start of our request: the inner IP header (IPv4 only),
    // then the request's ICMP header.
    const unsigned char* inner = icmp + sizeof(icmphdr);
    size_t innerLength = icmpLength - sizeof(icmphdr);
    if (p->family == AF_INET) {
        if (innerLength < sizeof(iphdr)) return;
        size_t headerLength = static_cast<size_t>((inner[0] & 0x0f) * 4);
        if (headerLength > innerLength) return;
        inner += headerLength;
        innerLength -= headerLength;
    } else {
        constexpr size_t IPV6_HEADER = 40;
        if (innerLength < IPV6_HEADER) return;
        inner += IPV6_HEADER;
        innerLength -= IPV6_HEADER;
    }
    if (innerLength < sizeof(icmphdr)) return;
    icmphdr request;
    std::memcpy(&request, inner, sizeof request);
    if (ntohs(request.un.echo.id) != p->ident) return;
    int type = ipv4Type(p->family, header.type);
    answer(p, ntohs(request.un.echo.sequence), type, header.code, errorMessage(type));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int option;
    long value = 0;
    opterr = 0;
    while ((option = getopt(argc, argv, "+li:b:w:MO:6AQ:I:")) != -1) {
        switch (option) {
            case 'l':
                o.loop = true;
                break;
            case 'i':
                if (!parseNumber(optarg, 1, 86400000L, &o.intervalMs)) return usage();
                break;
            case 'b':
                if (!parseNumber(optarg, 0, PAYLOAD_MAX, &o.dataSize)) return usage();
                break;
            case 'w':
                if (!parseNumber(optarg, 0, 2147483647L, &value)) return usage();
                o.firstSequence = static_cast<unsigned long>(value);
                break;
            case 'M':
                o.dontFragment = true;
                break;
            case 'O':
                if (!parseNumber(optarg, 0, 255, &value)) return usage();
                o.tos = static_cast<int>(value);
                break;
            case '6':
                o.ipv6 = true;
                break;
            case 'A':
                break;
            case 'Q':
                // Any period the agent asks for (its restart interval in seconds, plus ten).
                if (!parseNumber(optarg, 0, INT_MAX, &o.summarySeconds)) return usage();
                break;
            case 'I':
                if (std::strlen(optarg) == 0 || std::strlen(optarg) >= IFNAMSIZ) return usage();
                o.interface = optarg;
                break;
            default:
                return usage();
        }
    }
    if (optind != argc - 1) return usage();
    o.target = argv[optind];
    signal(SIGPIPE, SIG_DFL);

    Pinger p;
    if (!resolve(&p, o)) return 2;
    char address[INET6_ADDRSTRLEN] = "";
    const void* raw = p.family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&p.target)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&p.target)->sin_addr);
    inet_ntop(p.family, raw, address, sizeof address);
    line("{ip:%s}", address);
    if (!openSocket(&p, o)) return 3;

    std::vector<unsigned char> packet(sizeof(icmphdr) + static_cast<size_t>(o.dataSize));
    for (size_t i = sizeof(icmphdr); i < packet.size(); i++) packet[i] = static_cast<unsigned char>(i);

    uint64_t sequence = o.firstSequence;
    timespec nextSend = now(CLOCK_MONOTONIC);
    timespec nextSummary = nextSend;
    nextSummary.tv_sec += o.summarySeconds;
    timespec lastSend{};
    bool first = true;
    for (;;) {
        timespec t = now(CLOCK_MONOTONIC);
        if (millisecondsBetween(nextSend, t) >= 0) {
            if (!first && !o.loop) {
                // One probe only: wait for its answer a little longer, then end.
                if (millisecondsBetween(lastSend, t) >= 1000.0 + static_cast<double>(o.intervalMs)) break;
            } else {
                sendProbe(&p, sequence++, packet);
                lastSend = t;
                first = false;
            }
            nextSend.tv_nsec += (o.intervalMs % 1000) * 1000000L;
            nextSend.tv_sec += o.intervalMs / 1000 + nextSend.tv_nsec / 1000000000L;
            nextSend.tv_nsec %= 1000000000L;
        }
        if (o.summarySeconds > 0 && millisecondsBetween(nextSummary, t) >= 0) {
            line("{|.%llu|%llu|}", static_cast<unsigned long long>(p.sent),
                 static_cast<unsigned long long>(p.received));
            nextSummary.tv_sec += o.summarySeconds;
        }
        if (!o.loop && !first && p.probes[(sequence - 1) % SEQUENCE_SLOTS].answered) break;
        double wait = millisecondsBetween(now(CLOCK_MONOTONIC), nextSend);
        pollfd pfd{p.fd, POLLIN, 0};
        int rc = poll(&pfd, 1, wait < 0 ? 0 : static_cast<int>(wait) + 1);
        if (rc > 0) {
            if (pfd.revents & POLLERR) readErrorQueue(&p);
            if (pfd.revents & POLLIN) readReply(&p, o.dataSize);
        }
    }
    return p.received > 0 ? 0 : 1;
}
