#pragma once

#include <cstddef>
#include <cstdint>

struct ConfigurationOptions;
struct GlobalThreadState;
struct SharedBuffer;
class LockGuard;

constexpr size_t CONFIGURE_JSON_SIZE = 32768;

// The record of one configure command (3112), made by the router, freed by the thread.
struct ConfigureThreadData {
    SharedBuffer* outputBuffer;
    char configureJsonString[CONFIGURE_JSON_SIZE];
    char environment[30];
    GlobalThreadState* globalThreadState;
    uint64_t ticket;  // the command's place in the order of arrival
};

ConfigureThreadData* configureThreadDataInit(SharedBuffer* outputBuffer, const char* configureJsonString,
                                             const char* environment, GlobalThreadState* globalThreadState);
// Frees a record whose thread never ran; later commands no longer wait for its turn.
void configureThreadDataFree(ConfigureThreadData* data);
// Applies one configure command; a detached thread counted by its creator. Commands
// apply in the order in which they arrived.
void* configureAgent(void* arg);

// Writes every present part of the record to its files: the addressing, the WiFi
// profile, the hopping group's profiles. 0, or 1 at the first failure.
int configureSettings(const ConfigurationOptions* options, const char* environment);

// The order of arrival: waitConfigureTurn takes `configurationLock` (which must not be
// held) on the ticket's turn and keeps it, true; false when a stop came first or the
// lock failed. finishConfigureTurn ends a ticket's turn, taken or not.
bool waitConfigureTurn(uint64_t ticket, LockGuard* configurationLock, GlobalThreadState* globalThreadState);
void finishConfigureTurn(uint64_t ticket);
