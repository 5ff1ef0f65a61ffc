#pragma once

struct GlobalThreadState;
struct SharedBuffer;

// 0 when `port` is a valid port text (decimal digits only, 0 to 65535; the empty text
// passes, callers test for it themselves), -1 otherwise (logged).
int validatePort(const char* port);

// The major and minor numbers of the run-time TLS library; both 0 when unreadable.
void getOpenSslVersion(int* major, int* minor);

// Checks the "timestamp" of a server message (registration reply, server heartbeat)
// against the agent's clock. 0, or 1 when the timestamp is missing, malformed or
// rejected. Nothing happens while the agent UID is below 0.
int setSystemTime(int agentUID, const char* jsonString, SharedBuffer* outputBuffer,
                  GlobalThreadState* globalThreadState);

// The delay that bounds the random wait before a reconnection, in seconds.
// getReconnectionDelay: the delay, or -1 on a lock failure; setReconnectionDelay: 0 or -1.
int getReconnectionDelay(GlobalThreadState* globalThreadState);
int setReconnectionDelay(int seconds, GlobalThreadState* globalThreadState);
