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

// The record of the interface that a configuration change stopped (STOPPED_INTERFACE_FILE,
// one line: its name), kept until the change has ended, so that an agent killed in
// between starts it again at its next start. Written under the system-file writer lock,
// with interfaceConfigurationMutex held. 0, or 1 (logged).
int recordStoppedInterface(const char* name);
// Removes the record (a failure is logged).
void forgetStoppedInterface();
// Removes the record once the change has ended, unless the interface's stop or start did
// not complete because the agent is stopping (the tool ended or never run): the interface
// may be down, and the record stays, so that the next start, or the package's removal,
// brings it back.
void endStoppedInterfaceRecord(bool started, GlobalThreadState* globalThreadState, const char* callerName);

// What the record holds.
enum class StoppedInterface {
    None,     // no record
    Named,    // a valid interface name, in `name`
    Invalid,  // a record that names no valid interface (logged)
};
// Reads the record; `name` has INTERFACE_NAME_SIZE bytes.
StoppedInterface readStoppedInterface(char* name);

// At start, before any other thread that touches interfaces: an interface named by a
// leftover record is started again (commandInterfaceStart) and the record removed, with
// one line logged.
void restartStoppedInterface(GlobalThreadState* globalThreadState);
