#include "tests/test_kinds.h"

#include <cstdio>
#include <cstdlib>

#include "communication/wire_protocol.h"
#include "core/logging.h"
#include "tests/http_test.h"
#include "tests/dns_test.h"
#include "tests/capture_test.h"
#include "tests/path_test.h"
#include "tests/iperf_test.h"
#include "tests/ping_test.h"
#include "tests/port_test.h"
#include "tests/speed_test.h"
#include "tests/test_options.h"
#include "tests/tracert_test.h"
#include "tests/voip_test.h"

namespace {

constexpr const char* STATE_LOG_NAME = "sendStateCommand";

const char* shown(const char* text) { return text != nullptr ? text : ""; }

ComparedOption intOption(const char* key, int value) { return {ComparedOption::INT, key, value, nullptr, 0}; }
ComparedOption strOption(const char* key, const char* value) { return {ComparedOption::STR, key, 0, value, 0}; }
ComparedOption boolOption(const char* key, unsigned char value) {
    return {ComparedOption::BOOL, key, 0, nullptr, value};
}

// The target and the ad hoc flag of a record that has them.
template <class Record>
const char* targetOf(const void* record) {
    return static_cast<const Record*>(record)->target;
}
template <class Record>
bool adHocOf(const void* record) {
    return static_cast<const Record*>(record)->adHoc != 0;
}

// The members ,"interval":N,"<timeoutKey>":N,"<targetKey>":"<text>" of most types.
int threeMembers(char* extras, size_t size, const char* timeoutKey, int interval, int timeout, const char* targetKey,
                 const char* text) {
    char* target = jsonEscapeText(text);
    if (target == nullptr) return -1;
    int written = std::snprintf(extras, size, ",\"%s\":%d,\"%s\":%d,\"%s\":\"%s\"", "interval", interval, timeoutKey,
                                timeout, targetKey, target);
    std::free(target);
    return written;
}

// ---- Ping.

int readPing(void* record, const json_t* command) {
    return getPingOptionsOf(static_cast<pingOptions_t*>(record), command);
}
void releasePing(void* record) { freePingOptions(static_cast<pingOptions_t*>(record)); }
int pingCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const pingOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("timeout", o->timeout);
    return 2;
}
int pingExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const pingOptions_t*>(r);
    char* target = jsonEscapeText(o->target);
    if (target == nullptr) return -1;
    int written = std::snprintf(extras, size, ",\"%s\":%d,\"%s\":%d,\"%s\":\"%s\",\"%s\":%d,\"%s\":%d", "interval",
                                o->interval, "timeout", o->timeout, "target", target, "data_size", o->dataSize,
                                "dont_fragment", o->dontFragment != 0 ? 1 : 0);
    std::free(target);
    logPrint(0,
             "%s:       Ping: state: %d, id: %4d, interval: %3d, timeout: %2d, dataSize: %4d, df: %d, "
             "target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->timeout, o->dataSize, o->dontFragment != 0 ? 1 : 0,
             shown(o->target));
    return written;
}

// ---- Port.

int readPort(void* record, const json_t* command) {
    return getPortOptionsOf(static_cast<portOptions_t*>(record), command);
}
void releasePort(void* record) { freePortOptions(static_cast<portOptions_t*>(record)); }

int portCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const portOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("timeout", o->timeout);
    return 2;
}
int portExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const portOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->timeout, "target", o->target);
    logPrint(0, "%s:       Port: state: %d, id: %4d, interval: %3d, timeout: %2d, flags:%-16s target: %s:%d\n",
             STATE_LOG_NAME, state, testID, o->interval, o->timeout, o->flags != nullptr ? o->flags : "(null)",
             shown(o->target), o->port);
    return written;
}

// ---- DNS.

int readDNS(void* record, const json_t* command) {
    return getDNSOptionsOf(static_cast<dnsOptions_t*>(record), command);
}
void releaseDNS(void* record) { freeDNSOptions(static_cast<dnsOptions_t*>(record)); }

int dnsCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const dnsOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("timeout", o->timeout);
    options[2] = intOption("dns_type", o->dnsType);
    return 3;
}
int dnsExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const dnsOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->timeout, "target", o->target);
    logPrint(0, "%s:        DNS: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->timeout, shown(o->target));
    return written;
}

// ---- HTTP.

int readHTTP(void* record, const json_t* command) {
    return getHTTPOptionsOf(static_cast<httpOptions_t*>(record), command);
}
void releaseHTTP(void* record) { freeHTTPOptions(static_cast<httpOptions_t*>(record)); }

int httpCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const httpOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("timeout", o->timeout);
    options[2] = strOption("proxy", o->proxy);
    options[3] = strOption("authentication_type", o->authenticationType);
    options[4] = strOption("authentication_username", o->authenticationUsername);
    options[5] = strOption("authentication_password", o->authenticationPassword);
    options[6] = boolOption("insecure", o->insecure);
    return 7;
}
int httpExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const httpOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->timeout, "target", o->target);
    logPrint(0, "%s:       HTTP: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->timeout, shown(o->target));
    return written;
}

// ---- Traceroute.

int readTracert(void* record, const json_t* command) {
    return getTracertOptionsOf(static_cast<tracertOptions_t*>(record), command);
}
void releaseTracert(void* record) { freeTracertOptions(static_cast<tracertOptions_t*>(record)); }

int tracertCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const tracertOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("hop_timeout", o->hopTimeout);
    return 2;
}
int tracertExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const tracertOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->hopTimeout, "target", o->target);
    logPrint(0, "%s: Traceroute: state: %d, id: %4d, interval: %3d, timeout: %2d,                        target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->hopTimeout, shown(o->target));
    return written;
}

// ---- Iperf.

int readIperf(void* record, const json_t* command) {
    return getIperfOptionsOf(static_cast<iperfOptions_t*>(record), command);
}
void releaseIperf(void* record) { freeIperfOptions(static_cast<iperfOptions_t*>(record)); }
int iperfCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const iperfOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("iperf_time", o->duration);
    options[2] = intOption("parallel_streams", o->parallelStreams);
    return 3;
}
int iperfExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const iperfOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->duration, "target", o->target);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s:      Iperf: state: %d, id: %4d, interval: %3d, duration: %2d,                       target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->duration, shown(o->target));
    return written;
}

// ---- Speed.

int readSpeed(void* record, const json_t* command) {
    return getSpeedOptionsOf(static_cast<speedOptions_t*>(record), command);
}
void releaseSpeed(void* record) { freeSpeedOptions(static_cast<speedOptions_t*>(record)); }

int speedCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const speedOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("timeout", o->timeout);
    options[2] = boolOption("secure", o->secure);
    return 3;
}
int speedExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const speedOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->timeout, "server", o->server);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s:      Speed: state: %d, id: %4d, interval: %3d, timeout: %2d,                        server: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->timeout, shown(o->server));
    return written;
}

// ---- VoIP.

int readVoip(void* record, const json_t* command) {
    return getVoipOptionsOf(static_cast<voipOptions_t*>(record), command);
}
void releaseVoip(void* record) { freeVoipOptions(static_cast<voipOptions_t*>(record)); }

int voipCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const voipOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("voip_time", o->callTime);
    return 2;
}
int voipExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const voipOptions_t*>(r);
    int written = threeMembers(extras, size, "timeout", o->interval, o->callTime, "target", o->target);
    logPrint(LOG_LEVEL_VERBOSE,
             "%s:       VoIP: state: %d, id: %4d, interval: %3d, duration: %2d,                       target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->callTime, shown(o->target));
    return written;
}

// ---- Path analysis.

int readPath(void* record, const json_t* command) {
    return getPathOptionsOf(static_cast<pathOptions_t*>(record), command);
}
void releasePath(void* record) { freePathOptions(static_cast<pathOptions_t*>(record)); }

int pathCompared(const void* r, ComparedOption* options) {
    const auto* o = static_cast<const pathOptions_t*>(r);
    options[0] = intOption("interval", o->interval);
    options[1] = intOption("num_flows", o->numFlows);
    return 2;
}
int pathExtras(char* extras, size_t size, int testID, int state, const void* r) {
    const auto* o = static_cast<const pathOptions_t*>(r);
    int written = threeMembers(extras, size, "num_flows", o->interval, o->numFlows, "target", o->target);
    logPrint(0, "%s:       Path: state: %d, id: %4d, interval: %3d, flows:   %2d,                        target: %s\n",
             STATE_LOG_NAME, state, testID, o->interval, o->numFlows, shown(o->target));
    return written;
}

// ---- Capture: no option members, only the log line with its channels.

int captureExtras(char* extras, size_t size, int testID, int state, const void* r) {
    (void)extras;
    (void)size;
    const auto* o = static_cast<const captureOptions_t*>(r);
    constexpr size_t CHANNELS_TEXT_MAX = 304;
    char channels[CHANNELS_TEXT_MAX + 1] = "";
    size_t used = 0;
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
        if (o->channels[i] == 0) continue;
        int n = std::snprintf(channels + used, sizeof channels - used, "%s%d", used > 0 ? "," : "", o->channels[i]);
        if (n < 0 || used + static_cast<size_t>(n) >= sizeof channels) break;
        used += static_cast<size_t>(n);
    }
    logPrint(0, "%s:    Capture: state: %d, id: %4d, duration: %3d sec, hopping: %3d msec, channels: %s\n",
             STATE_LOG_NAME, state, testID, o->duration, o->hoppingInterval, channels);
    return 0;
}

// type, wire type, kind; executor and its failure line; options size, reader, release,
// record name, target, ad hoc flag; compared options; state members; runs through a pause-all.
const TestKindRow ROWS[] = {
    {TEST_TYPE_PING, TEST_TYPE_PING, TEST_KIND_PING,
     executePing, "*%s: executePing failed\n",
     sizeof(pingOptions_t), readPing, releasePing, "pingOptions_t",
     targetOf<pingOptions_t>, adHocOf<pingOptions_t>,
     pingCompared, pingExtras, false},
    {TEST_TYPE_DNS, TEST_TYPE_DNS, TEST_KIND_OTHER,
     executeDNS, "*%s: executeDNS failed\n",
     sizeof(dnsOptions_t), readDNS, releaseDNS, "dnsOptions_t",
     targetOf<dnsOptions_t>, adHocOf<dnsOptions_t>,
     dnsCompared, dnsExtras, false},
    {TEST_TYPE_HTTP, TEST_TYPE_HTTP, TEST_KIND_OTHER,
     executeHTTP, "*%s: executeHTTP failed\n",
     sizeof(httpOptions_t), readHTTP, releaseHTTP, "httpOptions_t",
     targetOf<httpOptions_t>, adHocOf<httpOptions_t>,
     httpCompared, httpExtras, false},
    {TEST_TYPE_TRACEROUTE, TEST_TYPE_TRACEROUTE, TEST_KIND_OTHER,
     executeTracert, "*%s: executeTracert failed\n",
     sizeof(tracertOptions_t), readTracert, releaseTracert, "tracertOptions_t",
     targetOf<tracertOptions_t>, adHocOf<tracertOptions_t>,
     tracertCompared, tracertExtras, false},
    {TEST_TYPE_IPERF, TEST_TYPE_IPERF, TEST_KIND_OTHER,
     executeIperf, "*%s: executeIperf failed\n",
     sizeof(iperfOptions_t), readIperf, releaseIperf, "iperfOptions_t",
     targetOf<iperfOptions_t>, adHocOf<iperfOptions_t>,
     iperfCompared, iperfExtras, true},
    {TEST_TYPE_PORT, TEST_TYPE_PING, TEST_KIND_PORT,
     executePort, "*%s: executePort failed\n",
     sizeof(portOptions_t), readPort, releasePort, "portOptions_t",
     targetOf<portOptions_t>, adHocOf<portOptions_t>,
     portCompared, portExtras, false},
    {TEST_TYPE_SPEED, TEST_TYPE_SPEED, TEST_KIND_OTHER,
     executeSpeed, "*%s: executeSpeed failed\n",
     sizeof(speedOptions_t), readSpeed, releaseSpeed, "speedOptions_t",
     nullptr, adHocOf<speedOptions_t>,
     speedCompared, speedExtras, true},
    {TEST_TYPE_VOIP, TEST_TYPE_VOIP, TEST_KIND_OTHER,
     executeVoip, "*%s: executeVoip failed\n",
     sizeof(voipOptions_t), readVoip, releaseVoip, "voipOptions_t",
     targetOf<voipOptions_t>, adHocOf<voipOptions_t>,
     voipCompared, voipExtras, true},
    {TEST_TYPE_PATH, TEST_TYPE_PATH, TEST_KIND_OTHER,
     executePath, "*%s: executePath failed\n",
     sizeof(pathOptions_t), readPath, releasePath, "pathOptions_t",
     targetOf<pathOptions_t>, adHocOf<pathOptions_t>,
     pathCompared, pathExtras, false},
    {TEST_TYPE_CAPTURE, TEST_TYPE_CAPTURE, TEST_KIND_OTHER,
     executeCapture, "*%s: executeCapture failed\n",
     sizeof(captureOptions_t), nullptr, nullptr, "captureOptions_t",
     nullptr, nullptr,
     nullptr, captureExtras, true},
};

}  // namespace

const TestKindRow* testKindRow(int type) {
    for (const TestKindRow& row : ROWS) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

const TestKindRow* testKindRowOfNode(int type, TestKind kind) {
    if (type == TEST_TYPE_PORT) return nullptr;
    if (type == TEST_TYPE_PING) return testKindRow(kind == TEST_KIND_PORT ? TEST_TYPE_PORT : TEST_TYPE_PING);
    return testKindRow(type);
}

const TestKindRow* testKindRows(size_t* count) {
    *count = sizeof ROWS / sizeof ROWS[0];
    return ROWS;
}
