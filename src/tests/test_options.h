#pragma once

// The options record of each test type, as its executor parses it from the test
// command and attaches it to the test's node. The executor owns the record; others read
// it only under the node's lock.

constexpr int GATEWAY_ADDRESS_SIZE = 46;
constexpr int CAPTURE_CHANNELS = 128;
constexpr int CAPTURE_FILE_NAME_SIZE = 200;
constexpr int VOIP_KILL_COMMAND_SIZE = 100;
constexpr int VOIP_PID_FILE_SIZE = 60;

struct pingOptions_t {
    int testId;
    char* target;
    int interval;
    int count;
    int sequence;
    int timeout;
    int dataSize;
    unsigned char dontFragment;
    int tos;
    unsigned char forceIpv6;
    char* interfaceType;
    unsigned char pingRestart;
    unsigned char pingRestartAlways;
    int restartInterval;
    unsigned char verificationMode;
    unsigned char gateway;
    unsigned char adHoc;
    char gatewayAddress[GATEWAY_ADDRESS_SIZE];
};

struct portOptions_t {
    int testId;
    char* target;
    char* flags;
    int interval;
    int pingType;
    int port;
    int count;
    int sequence;
    int timeout;
    int dataSize;
    unsigned char dontFragment;
    int tos;
    unsigned char adHoc;
    char* interfaceType;
};

struct dnsOptions_t {
    int testId;
    char* target;
    char* dnsServer;
    int interval;
    int count;
    int sequence;
    int timeout;
    unsigned char forceIpv6;
    unsigned char checkQuadA;
    char* interfaceType;
    int dnsType;
    unsigned char adHoc;
};

struct httpOptions_t {
    int testId;
    char* target;
    char* proxy;
    char* authenticationType;
    char* authenticationUsername;
    char* authenticationPassword;
    int interval;
    int count;
    unsigned char redirection;
    unsigned char insecure;
    unsigned char adHoc;
    char* interfaceType;
    int sequence;
    int timeout;
};

struct tracertOptions_t {
    int testId;
    char* target;
    int interval;
    int count;
    int hopTimeout;
    int hopMax;
    int hopQueries;
    int tracerouteType;
    int sequence;
    int scheduled;
    unsigned char adHoc;
    unsigned char mtuDiscover;
    int tos;
    int port;
    char* interfaceType;
};

struct iperfOptions_t {
    int testId;
    char* target;
    int interval;
    unsigned char adHoc;
    char* scheduleType;
    int templateId;
    int duration;
    int timeout;
    int sequence;
    int runId;
    int protocol;
    int version;
    int iperfClient;
    int port;
    int tcpWindow;
    int segmentSizeMaxPrint;
    double bandwidth;
    unsigned char multicast;
    char* multicastAddress;
    int ttl;
    int tos;
    int parallelStreams;
    unsigned char reverse;
};

struct speedOptions_t {
    int testId;
    char* server;
    char* miniServer;
    int toolType;
    int interval;
    unsigned char secure;
    unsigned char adHoc;
    char* scheduleType;
    int templateId;
    int count;
    int sequence;
    int runId;
    int timeout;
};

struct voipOptions_t {
    int testId;
    char* target;
    int interval;
    unsigned char adHoc;
    char* scheduleType;
    int templateId;
    int callTime;
    int timeout;
    int sequence;
    int runId;
    char* codec;
    int voipClient;
    int port;
    int tos;
    char killCommand[VOIP_KILL_COMMAND_SIZE];
    char pidFile[VOIP_PID_FILE_SIZE];
};

struct pathOptions_t {
    int testId;
    char* target;
    int destinationPort;
    int sourcePort;
    int count;
    int interval;
    int numFlows;
    int minTtl;
    int maxTtl;
    int interPacketDelay;
    int sequence;
    unsigned char compression;
    int timeout;
    unsigned char adHoc;
};

struct captureOptions_t {
    int testId;
    int duration;
    int hoppingInterval;
    int channelWidth;
    int channels[CAPTURE_CHANNELS];
    int frequencies[CAPTURE_CHANNELS];
    char* cliOptions;
    int timeout;
    char captureFileName[CAPTURE_FILE_NAME_SIZE];
};
