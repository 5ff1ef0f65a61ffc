#pragma once

// The plain TCP side of the server link: the port texts, the reconnection delay with
// the random wait drawn from it, and the sends on a plain socket.

#include <sys/types.h>

#include <cstddef>

struct GlobalThreadState;

// Attempts of a TLS read, write or handshake, and of a plain send that must wait.
constexpr int LINK_ATTEMPTS = 21;

// 0 when `port` is a valid port text (decimal digits only, 0 to 65535; the empty text
// passes, callers test for it themselves), -1 otherwise (logged).
int validatePort(const char* port);

// The delay that bounds the random wait before a reconnection, in seconds.
// getReconnectionDelay: the delay, or -1 on a lock failure; setReconnectionDelay: 0 or -1.
int getReconnectionDelay(GlobalThreadState* globalThreadState);
int setReconnectionDelay(int seconds, GlobalThreadState* globalThreadState);

constexpr int DEFAULT_RECONNECTION_DELAY = 10;

// Seconds to wait before a reconnection: 1 to the reconnection delay, drawn from a
// generator seeded once per process from the kernel's random source.
int getRandomSleep(GlobalThreadState* globalThreadState);

// Sends the whole buffer on a plain socket; waits of 1 s on EINTR, EAGAIN and EBUSY, at
// most LINK_ATTEMPTS of them, each ended by the agent's stop (which fails the send).
// The length, or -1 (errno kept).
ssize_t writen(int fd, int unused, const char* buffer, size_t length, GlobalThreadState* globalThreadState);

// SIGPIPE only logs; installed before the first write of any link.
void catchSIGPIPE(int signalNumber);
void installSigpipeHandler();
