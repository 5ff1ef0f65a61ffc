// qvvoip: a simulated voice call over UDP, measured from the calling side.
//
// The calling side (--client) asks the answering side for a call, then sends RTP-sized
// packets at the pace of the codec for --time seconds; the answering side (--server)
// sends every packet straight back. From the packets that come back the caller prints,
// one "key: value" line each:
//
//   latency: MS          half the mean round trip, milliseconds
//   jitter: MS           interarrival jitter (RFC 3550) of the returning stream, milliseconds
//   bps: BITS            codec payload bits per second that came back
//   packets_sent: N
//   packets_lost: N      sent and never seen again
//
// Failures are printed in the words of the system ("Connection refused", "No route to
// host", "Address already in use") or as "did not receive ack" and "stream_error: TEXT"
// for the tool's own (unknown codec, no packet back).
//
// Options: --client | --server, --target=HOST, --time=S (default 30), --codec=NAME
// (default g711), --port=P (default 12001), --tos=T, --timeout=S (the whole run; the
// answering side serves one call within it), --pidfile=PATH (answering side: its pid),
// --interface-ip ADDRESS (the local address), --interface NAME (SO_BINDTODEVICE).
// For tests, the answering side also takes --drop-every=N (drop every N-th packet) and
// --delay-ms=MS (hold every packet that long before sending it back).
//
// Output is line-buffered. Exit status: 0 after a call, 1 on a failure, 2 bad usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int DEFAULT_PORT = 12001;
constexpr int DEFAULT_TIME = 30;
constexpr int ACK_TRIES = 10;
constexpr int ACK_WAIT_MS = 300;
constexpr int SILENT_PEER_MS = 10000;  // the answering side's call ends after this silence
constexpr int RTP_HEADER = 12;
constexpr size_t PACKET_MAX = 1500;

// Packet kinds: the first byte of every datagram.
constexpr char INVITE = 'I';
constexpr char ACK = 'A';
constexpr char MEDIA = 'R';
constexpr char BYE = 'B';

struct Codec {
    const char* name;  // lower case, without ".", "-" and "_"
    int payload;       // bytes per packet
    int ptimeMs;       // milliseconds between packets
};

const Codec CODECS[] = {
    {"g711", 160, 20}, {"g711u", 160, 20}, {"g711a", 160, 20}, {"pcmu", 160, 20}, {"pcma", 160, 20},
    {"g722", 160, 20}, {"g729", 20, 20},   {"g723", 24, 30},   {"opus", 80, 20},  {"ilbc", 38, 20},
};

struct Options {
    bool client = false;
    bool server = false;
    std::string target;
    long time = DEFAULT_TIME;
    std::string codec = "g711";
    long port = DEFAULT_PORT;
    long tos = 0;
    long timeout = 0;
    std::string pidFile;
    std::string interfaceIp;
    std::string interface;
    long dropEvery = 0;
    long delayMs = 0;
};

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int usage(const char* reason) {
    std::printf("error: %s\n", reason);
    std::fprintf(stderr,
                 "usage: qvvoip --client --target=HOST [--time=S] [--codec=NAME] [--port=P] [--tos=T] [--timeout=S]\n"
                 "       qvvoip --server [--pidfile=PATH] [--port=P] [--timeout=S]\n"
                 "       [--interface-ip ADDRESS] [--interface NAME]\n");
    return 2;
}

bool number(const char* text, long low, long high, long* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

const Codec* findCodec(const std::string& name) {
    std::string key;
    for (char c : name) {
        if (c == '.' || c == '-' || c == '_') continue;
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const Codec& codec : CODECS) {
        if (key == codec.name) return &codec;
    }
    return nullptr;
}

// The system's words for a socket error.
void printError(int error) { std::printf("error: %s\n", std::strerror(error)); }

// A UDP socket bound to the local address and device given.
int openSocket(const Options& o, int family, int port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!o.interface.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, o.interface.c_str(), static_cast<socklen_t>(o.interface.size())) !=
            0) {
        // Without the privilege the local address alone chooses the way out.
        errno = 0;
    }
    if (o.tos > 0 && family == AF_INET) {
        int tos = static_cast<int>(o.tos) << 2;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        if (!o.interfaceIp.empty() && inet_pton(AF_INET, o.interfaceIp.c_str(), &in->sin_addr) != 1) {
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        }
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// ---- The calling side.

struct Media {
    uint32_t sequence;
    int64_t sentNs;
};

int runClient(const Options& o) {
    const Codec* codec = findCodec(o.codec);
    if (codec == nullptr) {
        std::printf("stream_error: unknown codec %s\n", o.codec.c_str());
        return 1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = o.interfaceIp.empty() ? AF_UNSPEC : AF_INET;
    addrinfo* peer = nullptr;
    std::string port = std::to_string(o.port);
    int rc = getaddrinfo(o.target.c_str(), port.c_str(), &hints, &peer);
    if (rc != 0 || peer == nullptr) {
        std::printf("error: cannot resolve %s: %s\n", o.target.c_str(), gai_strerror(rc));
        return 1;
    }
    int fd = openSocket(o, peer->ai_family, 0);
    if (fd < 0 || connect(fd, peer->ai_addr, peer->ai_addrlen) != 0) {
        printError(errno);
        freeaddrinfo(peer);
        return 1;
    }
    freeaddrinfo(peer);
    int64_t end = o.timeout > 0 ? nowNs() + o.timeout * 1000000000LL : INT64_MAX;

    // The call set-up: an invitation, answered by an acknowledgement.
    char packet[PACKET_MAX];
    bool acknowledged = false;
    for (int i = 0; i < ACK_TRIES && !acknowledged; i++) {
        char invite[8] = {INVITE};
        std::memcpy(invite + 1, &codec->payload, sizeof codec->payload);
        if (send(fd, invite, sizeof invite, 0) < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH)) {
            printError(errno);
            return 1;
        }
        int64_t until = nowNs() + ACK_WAIT_MS * 1000000LL;
        while (!acknowledged) {
            int64_t left = (until - nowNs()) / 1000000;
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = recv(fd, packet, sizeof packet, 0);
            if (n < 0) {
                if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
                    printError(errno);
                    return 1;
                }
                continue;
            }
            acknowledged = n > 0 && packet[0] == ACK;
        }
    }
    if (!acknowledged) {
        std::printf("error: did not receive ack from %s\n", o.target.c_str());
        return 1;
    }

    // The call: one packet per ptime, every returning packet measured.
    int packetSize = RTP_HEADER + codec->payload;
    long total = o.time * 1000 / codec->ptimeMs;
    int64_t paceNs = static_cast<int64_t>(codec->ptimeMs) * 1000000;
    std::vector<bool> seen(static_cast<size_t>(total), false);
    long sent = 0, received = 0;
    double rttSumMs = 0.0, maxRttMs = 0.0, jitter = 0.0, lastTransitMs = 0.0;
    bool haveTransit = false;
    int refused = 0;
    auto receive = [&]() {
        ssize_t n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ECONNREFUSED) refused++;
            return false;
        }
        if (n < static_cast<ssize_t>(1 + sizeof(Media)) || packet[0] != MEDIA) return true;
        Media m{};
        std::memcpy(&m, packet + 1, sizeof m);
        if (m.sequence >= seen.size() || seen[m.sequence]) return true;
        seen[m.sequence] = true;
        received++;
        double rttMs = static_cast<double>(nowNs() - m.sentNs) / 1e6;
        rttSumMs += rttMs;
        maxRttMs = std::max(maxRttMs, rttMs);
        if (haveTransit) jitter += (std::fabs(rttMs - lastTransitMs) - jitter) / 16.0;
        lastTransitMs = rttMs;
        haveTransit = true;
        return true;
    };
    int64_t start = nowNs();
    std::memset(packet, 0, sizeof packet);
    while (sent < total && nowNs() < end) {
        int64_t due = start + sent * paceNs;
        int64_t now = nowNs();
        if (now >= due) {
            char out[PACKET_MAX] = {MEDIA};
            Media m{static_cast<uint32_t>(sent), now};
            std::memcpy(out + 1, &m, sizeof m);
            send(fd, out, static_cast<size_t>(packetSize), 0);
            sent++;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((due - now) / 1000000) + 1) > 0) receive();
    }
    // Stragglers: a second, or twice the longest round trip seen.
    int64_t graceNs = std::max<int64_t>(1000000000LL, static_cast<int64_t>(maxRttMs * 2e6));
    int64_t until = std::min(end, nowNs() + graceNs);
    while (received < sent && nowNs() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(1, (until - nowNs()) / 1000000))) > 0) receive();
    }
    for (int i = 0; i < 3; i++) {
        char bye = BYE;
        send(fd, &bye, 1, 0);
    }
    close(fd);
    if (received == 0) {
        if (refused > 0) {
            printError(ECONNREFUSED);
        } else {
            std::printf("stream_error: no packet came back from %s\n", o.target.c_str());
        }
        return 1;
    }
    double seconds = static_cast<double>(sent) * codec->ptimeMs / 1000.0;
    std::printf("latency: %.3f\n", rttSumMs / static_cast<double>(received) / 2.0);
    std::printf("jitter: %.4f\n", jitter);
    std::printf("bps: %.2f\n", static_cast<double>(received) * codec->payload * 8 / seconds);
    std::printf("packets_sent: %ld\n", sent);
    std::printf("packets_lost: %ld\n", sent - received);
    return 0;
}

// ---- The answering side.

struct Held {
    int64_t dueNs;
    std::vector<char> bytes;
};

int runServer(const Options& o) {
    int fd = openSocket(o, AF_INET, static_cast<int>(o.port));
    if (fd < 0) {
        printError(errno);
        return 1;
    }
    if (!o.pidFile.empty()) {
        FILE* file = std::fopen(o.pidFile.c_str(), "w");
        if (file == nullptr) {
            std::printf("error: cannot write %s: %s\n", o.pidFile.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(file, "%d\n", static_cast<int>(getpid()));
        std::fclose(file);
    }
    std::printf("listening on %s port %ld\n", o.interfaceIp.empty() ? "*" : o.interfaceIp.c_str(), o.port);
    int64_t end = o.timeout > 0 ? nowNs() + o.timeout * 1000000000LL : INT64_MAX;
    sockaddr_storage caller{};
    socklen_t callerLength = 0;
    bool inCall = false;
    long media = 0, reflected = 0;
    int64_t lastHeard = nowNs();
    std::deque<Held> held;
    char packet[PACKET_MAX];
    auto sameCaller = [&](const sockaddr_storage& from, socklen_t length) {
        return length == callerLength && std::memcmp(&from, &caller, length) == 0;
    };
    auto flush = [&](bool all) {
        while (!held.empty() && (all || held.front().dueNs <= nowNs())) {
            sendto(fd, held.front().bytes.data(), held.front().bytes.size(), 0, reinterpret_cast<sockaddr*>(&caller),
                   callerLength);
            reflected++;
            held.pop_front();
        }
    };
    bool ended = false;
    while (!ended) {
        int64_t now = nowNs();
        if (now >= end) break;
        if (inCall && now - lastHeard > SILENT_PEER_MS * 1000000LL) break;
        int64_t waitNs = std::min<int64_t>(end - now, 100000000LL);
        if (!held.empty()) waitNs = std::min(waitNs, std::max<int64_t>(0, held.front().dueNs - now));
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(waitNs / 1000000));
        flush(false);
        if (ready <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        if (packet[0] == INVITE) {
            if (!inCall) {
                caller = from;
                callerLength = fromLength;
                inCall = true;
                char host[INET6_ADDRSTRLEN] = "";
                getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLength, host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST);
                std::printf("call from %s\n", host);
            }
            if (sameCaller(from, fromLength)) {
                char ack = ACK;
                sendto(fd, &ack, 1, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                lastHeard = nowNs();
            }
            continue;
        }
        if (!inCall || !sameCaller(from, fromLength)) continue;
        lastHeard = nowNs();
        if (packet[0] == BYE) {
            ended = true;
            continue;
        }
        if (packet[0] != MEDIA) continue;
        media++;
        if (o.dropEvery > 0 && media % o.dropEvery == 0) continue;
        held.push_back(Held{nowNs() + o.delayMs * 1000000LL, std::vector<char>(packet, packet + n)});
        flush(false);
    }
    flush(true);
    close(fd);
    if (!inCall) {
        std::printf("no call within %ld seconds\n", o.timeout);
        return 1;
    }
    std::printf("call ended: %ld packets reflected\n", reflected);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    enum { CLIENT = 1, SERVER, TARGET, TIME, CODEC, PORT, TOS, TIMEOUT, PIDFILE, INTERFACE_IP, INTERFACE, DROP, DELAY };
    static const option LONG_OPTIONS[] = {
        {"client", no_argument, nullptr, CLIENT},
        {"server", no_argument, nullptr, SERVER},
        {"target", required_argument, nullptr, TARGET},
        {"time", required_argument, nullptr, TIME},
        {"codec", required_argument, nullptr, CODEC},
        {"port", required_argument, nullptr, PORT},
        {"tos", required_argument, nullptr, TOS},
        {"timeout", required_argument, nullptr, TIMEOUT},
        {"pidfile", required_argument, nullptr, PIDFILE},
        {"interface-ip", required_argument, nullptr, INTERFACE_IP},
        {"interface", required_argument, nullptr, INTERFACE},
        {"drop-every", required_argument, nullptr, DROP},
        {"delay-ms", required_argument, nullptr, DELAY},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case CLIENT: o.client = true; break;
            case SERVER: o.server = true; break;
            case TARGET: o.target = optarg; break;
            case TIME:
                if (!number(optarg, 1, 86400, &o.time)) return usage("bad --time");
                break;
            case CODEC: o.codec = optarg; break;
            case PORT:
                if (!number(optarg, 1, 65535, &o.port)) return usage("bad --port");
                break;
            case TOS:
                if (!number(optarg, 0, 255, &o.tos)) return usage("bad --tos");
                break;
            case TIMEOUT:
                if (!number(optarg, 1, 86400, &o.timeout)) return usage("bad --timeout");
                break;
            case PIDFILE: o.pidFile = optarg; break;
            case INTERFACE_IP: o.interfaceIp = optarg; break;
            case INTERFACE: o.interface = optarg; break;
            case DROP:
                if (!number(optarg, 0, 1000000, &o.dropEvery)) return usage("bad --drop-every");
                break;
            case DELAY:
                if (!number(optarg, 0, 60000, &o.delayMs)) return usage("bad --delay-ms");
                break;
            default: return usage("unknown option");
        }
    }
    if (optind < argc) return usage("unexpected argument");
    if (o.client == o.server) return usage("give one of --client and --server");
    if (o.client && o.target.empty()) return usage("--client needs --target");
    return o.client ? runClient(o) : runServer(o);
}
