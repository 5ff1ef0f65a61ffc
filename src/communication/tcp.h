#pragma once

// The TCP and TLS links: the connect to the server, and the readers. Each reader owns
// its link: it connects, registers, reads the server's frames into inputBuffer, closes
// and reconnects; its writer thread sends on the same link.

#include <openssl/ssl.h>

#include "communication/link_record.h"
#include "communication/socket.h"

struct GlobalThreadState;

inline constexpr const char* SERVER_IP_FILE = "/usr/local/quorvia/server_ip.txt";
inline constexpr const char* DEFAULT_CONTROL_INTERFACE = "eth0";

// Connects to the server (the given name, else the configuration file's "host", with
// server_ip.txt replacing a host name) on the secure port (TLS) or the plain port,
// after the random reconnection delay, bound to the control interface. The socket
// descriptor, or -1.
int tcpConnect(const char* server, const char* port, const char* securePort, SSL_CTX* context, SSL** session,
               const char* environment, GlobalThreadState* globalThreadState);

// The TCP fallback reader of the WebSocket link, started by connectionStart.
struct Server2agentReadThreadData {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    SSL_CTX* context;  // the supervisor's TLS client context, or null
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
    char server[SERVER_NAME_SIZE];
    char port[PORT_SIZE];
    char securePort[PORT_SIZE];
    char wsPort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
};

// The only reader when the TLS library cannot carry the WebSocket link.
struct TcpReadThreadData {
    SharedBuffer* inputBuffer;
    SharedBuffer* outputBuffer;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
    char server[SERVER_NAME_SIZE];
    char port[PORT_SIZE];
    char securePort[PORT_SIZE];
    char environment[ENVIRONMENT_SIZE];
};

Server2agentReadThreadData* server2agentReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer,
                                                           const char* server, const char* port,
                                                           const char* securePort, const char* wsPort,
                                                           const char* environment, SSL_CTX* context,
                                                           TestStateList* testStateList,
                                                           GlobalThreadState* globalThreadState);
TcpReadThreadData* tcpReadThreadDataInit(SharedBuffer* inputBuffer, SharedBuffer* outputBuffer, const char* server,
                                         const char* port, const char* securePort, const char* environment,
                                         TestStateList* testStateList, GlobalThreadState* globalThreadState);

// Waits until the WebSocket side gives the link up, then connects and reads until the
// WebSocket port is found open again, its first connection fails, or the agent stops.
void* server2agentRead(void* arg);
// Connects and reads until the agent stops.
void* tcpRead(void* arg);
