#pragma once

// The server name's lookup, in a thread of its own so that a stop can abandon it: the
// resolver keeps its own order of results and its own time-outs; the caller waits for it
// in turns that look at the stop, and connects to the addresses it found.

#include <netdb.h>
#include <netinet/in.h>

#include <functional>

struct GlobalThreadState;

// The result of a lookup abandoned because the agent stops.
inline constexpr int SERVER_LOOKUP_STOPPED = EAI_SYSTEM - 1000;

// Resolves `host` and `port` as getaddrinfo does (any family, stream sockets, passive and
// canonical-name flags). Returns getaddrinfo's result, with `*addresses` to be freed with
// freeaddrinfo on success and `*lookupErrno` the errno the lookup left; or
// SERVER_LOOKUP_STOPPED, with no addresses, as soon as the threads are asked to stop
// (the lookup ends by itself later and frees what it found).
int lookupServer(const char* host, const char* port, struct addrinfo** addresses, int* lookupErrno,
                 GlobalThreadState* globalThreadState, const char* threadName);

// The same lookup for any name, with the caller's `hints` (family, socket type, protocol
// and flags are taken) and stop check: `stop` is asked before the lookup and at least
// every LOOKUP_STOP_TURN_MS while it runs; SERVER_LOOKUP_STOPPED, with no addresses, as
// soon as it answers true (the lookup ends by itself later and frees what it found).
// `port` may be nullptr.
inline constexpr long LOOKUP_STOP_TURN_MS = 200;
int lookupAddresses(const char* host, const char* port, const struct addrinfo& hints, struct addrinfo** addresses,
                    int* lookupErrno, const std::function<bool()>& stop);

// The resolver's text for a result of lookupServer or lookupAddresses.
const char* lookupServerError(int result);

// The addresses of a lookup as numeric texts, in the resolver's order.
inline constexpr int SERVER_ADDRESSES_MAX = 8;
struct ServerAddress {
    int family;                       // AF_INET or AF_INET6
    char text[INET6_ADDRSTRLEN];      // numeric, no brackets
};
struct ServerAddresses {
    int count = 0;
    ServerAddress entries[SERVER_ADDRESSES_MAX] = {};
};

// Copies the stream addresses of a lookup, each once, the first SERVER_ADDRESSES_MAX of them.
void collectServerAddresses(const struct addrinfo* addresses, ServerAddresses* out);
