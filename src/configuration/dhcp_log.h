#pragma once

// The DHCP client's log watcher: follows the system log through `tail`, forwards the
// DHCP client's lines and the events of its hook script ("dhclient_hook:" and a JSON
// object) to the server as log events (source "dhcp"), and times the acquisition of an
// address, from the client's request or offer to its bound event, in the WiFi timing
// record, with the network verification after a success.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "configuration/monitor_threads.h"
#include "interfaces/interface_names.h"

struct GlobalThreadState;
struct SharedBuffer;

inline constexpr const char* DHCP_SYSTEM_LOG = "/var/log/syslog";
inline constexpr const char* DHCP_HOOK_MARKER = "dhclient_hook:";
constexpr int DHCP_LOG_SEVERITY = 6;
constexpr int DHCP_RING_SLOTS = 5;
constexpr size_t DHCP_RING_SLOT_SIZE = 256;
constexpr size_t DHCP_FAILURE_TEXT_SIZE = 1024;

// The record of the `dhcpLogs` thread, which frees it; nullptr (logged) when it cannot
// be allocated.
DhcpLogThreadData* dhcpLogThreadDataInit(SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// Follows the system log for the DHCP client's lines until the agent stops.
void* dhcpLogs(void* arg);

// Fills the `tail` argument vector (its previous words dropped): "/usr/bin/tail", "-f",
// the system log, "-n1", each logged at level 1. 0; -2 when the interfaces file names no
// supplicant log; -1 when the system log does not exist; 1 without a vector.
int setDHCPLogTailCommandV(std::vector<std::string>* tailCommandV);

// One event of the DHCP client's hook script. The texts are new copies trimmed of white
// space (null when absent, empty or of another type).
struct DHCPHookMessage {
    char* interfaceName;  // "network_interface_key"
    char* eventCode;      // "event_code": "PREINIT", "BOUND", "FAIL", ...
    char* reason;         // "reason"
    int severity;         // "severity", DHCP_LOG_SEVERITY when absent
    uint64_t timestamp;   // "timestamp", epoch milliseconds, 0 when absent
};

// Reads the hook's JSON text into `message` (its texts freed first). Members of the
// wrong type keep their defaults and are logged. 0 when the text is a JSON object; -1
// (logged) when it does not parse or is no object, with every member at its default.
int parseDHCPHookMessage(const char* jsonText, DHCPHookMessage* message);
void freeDHCPHookMessage(DHCPHookMessage* message);

// The last DHCP_RING_SLOTS messages of the DHCP client (the text after a line's first
// "]: "), written in turn; `next` is the slot written next, which holds the oldest.
struct DhcpMessageRing {
    char slots[DHCP_RING_SLOTS][DHCP_RING_SLOT_SIZE];
    int next;
};

// Stores `message` (cut at DHCP_RING_SLOT_SIZE - 1 characters) in the next slot.
void dhcpRingStore(DhcpMessageRing* ring, const char* message);
// The failure text (DHCP_FAILURE_TEXT_SIZE bytes): the slots from the oldest to the
// newest, each followed by a newline, empty ones included, cut at
// DHCP_FAILURE_TEXT_SIZE - 1 characters; "Unknown Error.\n" when nothing was stored.
void dhcpRingFailureText(const DhcpMessageRing* ring, char* text);

// The acquisition timer: armed by the hook's PREINIT, started by each request or offer.
struct DhcpAcquisitionTimer {
    bool armed;
    bool started;      // a request or offer came since it was armed or last ended
    uint64_t startMs;  // the monotonic clock then (getMonotonicMs); 0 when unset
};

// What the watcher keeps from line to line. The ring lives as long as the thread; the
// timer is disarmed at every `tail` run.
struct DhcpLogWatch {
    char wifiInterface[INTERFACE_NAME_SIZE];
    DhcpMessageRing ring;
    DhcpAcquisitionTimer timer;
    int ownPid;                // the agent's own lines in the system log carry it
    SharedBuffer* outputBuffer;
    GlobalThreadState* globalThreadState;
};

void dhcpLogWatchInit(DhcpLogWatch* watch, const char* wifiInterface, SharedBuffer* outputBuffer,
                      GlobalThreadState* globalThreadState);

// True for a line the agent itself wrote to the system log (its identity and pid as the
// line's tag): those are never taken for the DHCP client's.
bool isAgentOwnLogLine(const char* line, int pid);

// Handles one line of the system log: a DHCP client line is stored, sent and drives the
// timer; a hook line is sent as its event and drives the timer. Lines of other programs,
// the client's "Discarding packet with bogus hlen" and everything before the agent has
// its UID are left alone. 0; -1 when the agent UID cannot be read.
int handleDHCPLogLine(const char* line, DhcpLogWatch* watch);
