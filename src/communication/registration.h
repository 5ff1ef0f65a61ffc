#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>


struct GlobalThreadState;
struct SharedBuffer;

// The major and minor numbers of the run-time TLS library; both 0 when unreadable.
void getOpenSslVersion(int* major, int* minor);

// Checks the "timestamp" of a server message (registration reply, server heartbeat)
// against the agent's clock and sets the clock to it when it is more than three
// minutes off. 0 (also when the clock was left alone or its command failed), or 1 when
// the timestamp is missing, malformed or rejected (an agent error goes out for a time
// outside the accepted range). Nothing happens while the agent UID is below 0.
int setSystemTime(int agentUID, const char* jsonString, SharedBuffer* outputBuffer,
                  GlobalThreadState* globalThreadState);

// The registration (1300) into `buffer` (MESSAGE_BUFFER_SIZE bytes, zeroed by the
// caller): the build, the system, the interfaces, the agent's name, UUID and, when 0 or
// more, its UID. 0, or 1 when it is too long or cannot be formatted.
int buildJsonRegistration(char* buffer, int agentUID, const char* environment);

// Writes the registration, framed, as the first thing on a new link (with `session`
// for TLS, on `fd` otherwise), under the socket mutex. 0 sent, -1 not sent.
int registrationConfirmation(int fd, SSL* session, int agentUID, const char* environment,
                             GlobalThreadState* globalThreadState);

// The clock: a server time more than CLOCK_TOLERANCE_MS away from the agent's is set
// with "timeout -s 9 -k 3 3 date --set @<seconds>".
constexpr int64_t CLOCK_TOLERANCE_MS = 180000;
constexpr size_t CLOCK_COMMAND_SIZE = 2048;
constexpr int CLOCK_COMMAND_LIMIT_SECONDS = 10;
bool clockDiffersTooMuch(uint64_t agentTime, uint64_t serverTime);

// Runs the clock command (its argument vector) and returns its exit status with its
// output. Tests put a recorder in place so that nothing sets the real clock; null puts
// the real runner back.
using ClockCommandRunner = int (*)(const std::vector<std::string>& argv, std::string* output);
void setClockCommandRunner(ClockCommandRunner runner);
