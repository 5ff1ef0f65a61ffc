#include "communication/server_lookup.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/thread_support.h"

namespace {

// The longest single turn of the wait: the stop is looked at far more often (each socket
// wait turn); this only bounds one call of the wait.
constexpr long LOOKUP_WAIT_SLICE_MS = 60000;

// One lookup, shared by the caller and the lookup thread; whichever lets go last frees it,
// and with it whatever the lookup found that nobody took.
struct Lookup {
    std::string host;
    std::string port;
    struct addrinfo hints = {};
    int doneFd = -1;  // readable once the lookup is over
    std::mutex mutex;
    bool done = false;
    int result = 0;
    int lookupErrno = 0;
    struct addrinfo* addresses = nullptr;

    ~Lookup() {
        if (addresses != nullptr) freeaddrinfo(addresses);
        if (doneFd >= 0) close(doneFd);
    }
};

struct addrinfo lookupHints() {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_CANONNAME;
    return hints;
}

void* runLookup(void* arg) {
    std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(arg));
    std::shared_ptr<Lookup> lookup = *held;
    held.reset();
    struct addrinfo* addresses = nullptr;
    errno = 0;
    const char* service = lookup->port.empty() ? nullptr : lookup->port.c_str();
    int result = getaddrinfo(lookup->host.c_str(), service, &lookup->hints, &addresses);
    int lookupErrno = errno;
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = result;
        lookup->lookupErrno = lookupErrno;
        lookup->addresses = result == 0 ? addresses : nullptr;
        lookup->done = true;
    }
    uint64_t one = 1;
    if (write(lookup->doneFd, &one, sizeof one) < 0) {
        // The caller also looks at the flag after each turn of its wait.
    }
    return nullptr;
}

// The lookup where the caller stands, when no thread can be had for it.
int lookupHere(const char* host, const char* port, const struct addrinfo& hints, struct addrinfo** addresses,
               int* lookupErrno) {
    errno = 0;
    int result = getaddrinfo(host, port != nullptr && port[0] != '\0' ? port : nullptr, &hints, addresses);
    *lookupErrno = errno;
    return result;
}

// One turn of the caller's wait for the lookup's descriptor: true when the caller's stop
// has come.
using LookupWaitTurn = std::function<bool(int doneFd)>;

// The lookup in a thread of its own, waited for in the caller's turns.
int lookupInThread(const char* host, const char* port, const struct addrinfo& hints, struct addrinfo** addresses,
                   int* lookupErrno, const LookupWaitTurn& waitTurn) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port != nullptr ? port : "";
    lookup->hints.ai_family = hints.ai_family;
    lookup->hints.ai_socktype = hints.ai_socktype;
    lookup->hints.ai_protocol = hints.ai_protocol;
    lookup->hints.ai_flags = hints.ai_flags;
    lookup->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->doneFd < 0) return lookupHere(host, port, lookup->hints, addresses, lookupErrno);
    auto* handOver = new (std::nothrow) std::shared_ptr<Lookup>(lookup);
    if (handOver == nullptr) return lookupHere(host, port, lookup->hints, addresses, lookupErrno);
    pthread_attr_t attributes;
    pthread_t thread;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attributes, runLookup, handOver);
        (void)pthread_attr_destroy(&attributes);
    }
    if (rc != 0) {
        delete handOver;
        return lookupHere(host, port, lookup->hints, addresses, lookupErrno);
    }
    for (;;) {
        bool stopped = waitTurn(lookup->doneFd);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        if (lookup->done) {
            // Over, even when the stop came at the same moment: the caller looks at the stop next.
            *addresses = lookup->addresses;
            lookup->addresses = nullptr;
            *lookupErrno = lookup->lookupErrno;
            return lookup->result;
        }
        if (stopped) return SERVER_LOOKUP_STOPPED;
    }
}

}  // namespace

int lookupServer(const char* host, const char* port, struct addrinfo** addresses, int* lookupErrno,
                 GlobalThreadState* globalThreadState, const char* threadName) {
    *addresses = nullptr;
    *lookupErrno = 0;
    if (threadsMustStop(globalThreadState, threadName)) return SERVER_LOOKUP_STOPPED;
    return lookupInThread(host, port, lookupHints(), addresses, lookupErrno, [&](int doneFd) {
        return waitForSocketUnlessStopping(globalThreadState, threadName, doneFd, POLLIN, LOOKUP_WAIT_SLICE_MS) ==
               SocketWait::Stopping;
    });
}

int lookupAddresses(const char* host, const char* port, const struct addrinfo& hints, struct addrinfo** addresses,
                    int* lookupErrno, const std::function<bool()>& stop) {
    *addresses = nullptr;
    *lookupErrno = 0;
    if (stop && stop()) return SERVER_LOOKUP_STOPPED;
    return lookupInThread(host, port, hints, addresses, lookupErrno, [&](int doneFd) {
        struct pollfd ready = {doneFd, POLLIN, 0};
        (void)poll(&ready, 1, static_cast<int>(LOOKUP_STOP_TURN_MS));
        return stop && stop();
    });
}

const char* lookupServerError(int result) {
    return result == SERVER_LOOKUP_STOPPED ? "lookup abandoned: the agent is stopping" : gai_strerror(result);
}

void collectServerAddresses(const struct addrinfo* addresses, ServerAddresses* out) {
    out->count = 0;
    for (const struct addrinfo* entry = addresses; entry != nullptr && out->count < SERVER_ADDRESSES_MAX;
         entry = entry->ai_next) {
        ServerAddress address = {};
        address.family = entry->ai_family;
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET) {
            raw = &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            raw = &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        }
        if (raw == nullptr || inet_ntop(entry->ai_family, raw, address.text, sizeof address.text) == nullptr) continue;
        bool seen = false;
        for (int i = 0; i < out->count && !seen; i++) seen = std::strcmp(out->entries[i].text, address.text) == 0;
        if (!seen) out->entries[out->count++] = address;
    }
}
