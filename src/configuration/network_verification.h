#pragma once

// Checks the network behind a fresh WiFi connection as the live profile asks (a ping or
// an HTTP request to its verification target) and records the outcome in the WiFi
// timing record, which reports it to the server.

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;

constexpr size_t VERIFICATION_ERROR_SIZE = 200;

// Verification types of the profile.
constexpr int VERIFICATION_NONE = 0;
constexpr int VERIFICATION_PING = 1;
constexpr int VERIFICATION_HTTP = 3;

// Runs the check of the live profile for interface `interfaceName` and records it. 0 when
// a check ran (whatever its outcome) or the type names no known check, -1 when the
// profile asks for none, -2 when the settings cannot be read or the check cannot be run.
int networkVerificationTest(SharedBuffer* outputBuffer, const char* interfaceName,
                            GlobalThreadState* globalThreadState);

// One ping run (five probes) to `target`: *connectivity 1 when the last result was a
// reply, else 0; `errorText` (VERIFICATION_ERROR_SIZE bytes) gets the runner's text.
// 0 after a run or a refused target, -1 for an empty target.
int networkVerificationTestPing(int* connectivity, char* errorText, const char* target,
                                GlobalThreadState* globalThreadState);

// One HTTP request to `target`: *connectivity 1 when curl reported no error. 0 after a
// run or a refused target, -1 for an empty target.
int networkVerificationTestHTTP(int* connectivity, char* errorText, const char* target,
                                GlobalThreadState* globalThreadState);
