// qvagent-facts: prints the agent's interface table and the facts it reads about
// interfaces as one JSON object, for the system tests. Not installed.
//
//   qvagent-facts [--level N] [--type wired|wireless|<other>] [--family 0|2|10]
//                 [--external] [--rates MS] [INTERFACE...]
//
// Without INTERFACE the facts are read for the names in the table. Every fact is
// [result code, value...]. --level sets the logging level (the log goes to the
// system log as "qvagent-facts"); --type and --family are passed to the option
// builders; --external adds the public-address lookup; --rates reads the byte
// counters twice, MS milliseconds apart.

#include <jansson.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/logging.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_options.h"
#include "interfaces/interfaces_info.h"
#include "interfaces/platform_mac.h"

namespace {

struct Options {
    int level = 0;
    const char* type = nullptr;
    int family = AF_INET;
    bool external = false;
    int ratesMilliseconds = -1;
    std::vector<std::string> names;
};

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--level" && hasValue) {
            options->level = std::atoi(argv[++i]);
        } else if (arg == "--type" && hasValue) {
            options->type = argv[++i];
        } else if (arg == "--family" && hasValue) {
            options->family = std::atoi(argv[++i]);
        } else if (arg == "--external") {
            options->external = true;
        } else if (arg == "--rates" && hasValue) {
            options->ratesMilliseconds = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] == '-') {
            return false;
        } else {
            options->names.push_back(arg);
        }
    }
    return true;
}

json_t* fact(int rc, const char* value) { return json_pack("[is]", rc, value); }
json_t* fact(int rc, const char* first, const char* second) { return json_pack("[iss]", rc, first, second); }

json_t* slotJson(const InterfaceInfo& slot) {
    return json_pack("{s:s, s:s, s:i, s:i, s:i, s:i, s:s}", "name", slot.name, "bssid", slot.bssid, "wireless",
                     slot.wireless, "test", slot.test, "control", slot.control, "up", slot.up, "type", slot.type);
}

json_t* interfaceFacts(const char* name, const Options& options) {
    json_t* facts = json_object();
    char text[INTERFACE_ETHTOOL_SIZE] = "";
    char second[INTERFACE_IP_SIZE] = "";
    int value = 0;
    int prefix = -1;

    json_object_set_new(facts, "up_system", json_integer(interfaceUpSystem(name, "qvagent-facts", __LINE__)));
    json_object_set_new(facts, "up_linux", json_integer(interfaceUpLinux(name, "qvagent-facts", __LINE__)));
    int rc = getIPSystem(text, nullptr, name, AF_INET);
    json_object_set_new(facts, "ip_system4", fact(rc, text));
    text[0] = '\0';
    rc = getIPSystem(text, &prefix, name, AF_INET6);
    json_object_set_new(facts, "ip_system6", json_pack("[isi]", rc, text, prefix));
    for (int family : {0, AF_INET, AF_INET6}) {
        text[0] = '\0';
        rc = getIP(text, name, family);
        json_object_set_new(facts, ("ip" + std::to_string(family)).c_str(), fact(rc, text));
    }
    for (int family : {AF_INET, AF_INET6}) {
        text[0] = '\0';
        rc = getNetmask(text, name, family);
        json_object_set_new(facts, ("netmask" + std::to_string(family)).c_str(), fact(rc, text));
    }
    for (int dhcp : {0, 1}) {
        for (int family : {0, AF_INET, AF_INET6}) {
            text[0] = '\0';
            rc = getGateway(text, name, dhcp, family);
            json_object_set_new(facts, ("gateway" + std::to_string(family) + (dhcp ? "_dhcp" : "_static")).c_str(),
                                fact(rc, text));
        }
    }
    text[0] = second[0] = '\0';
    rc = getDNSServer(text, second, name);
    json_object_set_new(facts, "dns", fact(rc, text, second));
    text[0] = '\0';
    rc = getSpeed(text, name);
    json_object_set_new(facts, "speed", fact(rc, text));
    text[0] = '\0';
    rc = getDuplex(text, name);
    json_object_set_new(facts, "duplex", fact(rc, text));
    value = -1;
    rc = getSpeedDuplexAuto(&value, name);
    json_object_set_new(facts, "auto_negotiation", json_pack("[ii]", rc, value));
    value = -1;
    rc = getMTU(&value, name);
    json_object_set_new(facts, "mtu", json_pack("[ii]", rc, value));
    value = -1;
    rc = getDHCP(&value, name);
    json_object_set_new(facts, "dhcp", json_pack("[ii]", rc, value));
    char type[INTERFACE_TYPE_SIZE] = "";
    rc = getInterfaceType(type, name);
    json_object_set_new(facts, "type", fact(rc, type));
    char mac[PLATFORM_MAC_SIZE] = "";
    rc = getPlatformMAC(mac, name);
    json_object_set_new(facts, "mac", fact(rc, mac));
    char vendor[INTERFACE_VENDOR_SIZE] = "";
    char model[INTERFACE_MODEL_SIZE] = "";
    rc = getInterfaceVendor(vendor, model, name, type);
    json_object_set_new(facts, "vendor", fact(rc, vendor, model));
    text[0] = '\0';
    rc = getIPFromFile(text, name);
    json_object_set_new(facts, "ip_from_file", fact(rc, text));
    text[0] = '\0';
    rc = getNetmaskFromFile(text, name);
    json_object_set_new(facts, "netmask_from_file", fact(rc, text));
    text[0] = second[0] = '\0';
    rc = getDNSServerFromFile(text, second, name);
    json_object_set_new(facts, "dns_from_file", fact(rc, text, second));
    if (options.external) {
        text[0] = '\0';
        rc = getExternalIp(text, name);
        json_object_set_new(facts, "external_ip", fact(rc, text));
    }
    if (options.ratesMilliseconds >= 0) {
        double rx = -1, rxPrevious = 0, tx = -1, txPrevious = 0;
        uint64_t rxTime = 0, txTime = 0;
        int first = getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, name);
        usleep(static_cast<useconds_t>(options.ratesMilliseconds) * 1000);
        int later = getInterfacesStats(&rx, &rxPrevious, &rxTime, &tx, &txPrevious, &txTime, name);
        json_object_set_new(facts, "rates", json_pack("[iiff]", first, later, rx, tx));
    }
    return facts;
}

json_t* optionsJson(const Options& options, GlobalThreadState* state) {
    json_t* result = json_object();
    char command[256] = "tool";
    int rc = addInterfaceNameOption(command, sizeof command, "-I", sizeof "-I", options.type, options.family, state);
    json_object_set_new(result, "name_option", fact(rc, command));
    std::strcpy(command, "tool");
    rc = addInterfaceIPOption(command, sizeof command, "-B", sizeof "-B", options.type, options.family, state);
    json_object_set_new(result, "ip_option", fact(rc, command));
    char name[INTERFACE_NAME_SIZE] = "";
    char ip[INTERFACE_IP_SIZE] = "";
    rc = getTestInterfaceNameIP(name, ip, options.family, state);
    json_object_set_new(result, "test_interface", fact(rc, name, ip));
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--level N] [--type T] [--family F] [--external] [--rates MS] [IF...]\n",
                     argv[0]);
        return 2;
    }
    openlog("qvagent-facts", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();
    setLoggingLevel(options.level);

    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) {
        std::fprintf(stderr, "globalThreadStateInit failed\n");
        return 1;
    }
    json_t* out = json_object();
    json_t* table = json_array();
    for (const InterfaceInfo& slot : state->interfacesInfo) json_array_append_new(table, slotJson(slot));
    json_object_set_new(out, "table", table);

    char name[INTERFACE_NAME_SIZE] = "";
    int rc = getControlInterface(name, state);
    json_object_set_new(out, "control", fact(rc, name));
    name[0] = '\0';
    rc = getWiredInterface(name, state);
    json_object_set_new(out, "wired", fact(rc, name));
    name[0] = '\0';
    rc = getWiFiInterface(name, state);
    json_object_set_new(out, "wifi", fact(rc, name));
    json_object_set_new(out, "is_wireless_agent", json_integer(getIsWirelessAgent(state)));
    uint8_t byte = 0;
    rc = isWiFiControlInterface(&byte, state);
    json_object_set_new(out, "wifi_control", json_pack("[ii]", rc, byte));
    byte = 0;
    rc = isWirelessAgent(&byte);
    json_object_set_new(out, "wireless_listing", json_pack("[ii]", rc, byte));
    json_object_set_new(out, "options", optionsJson(options, state));

    if (options.names.empty()) {
        for (const InterfaceInfo& slot : state->interfacesInfo) {
            if (slot.name[0] != '\0') options.names.emplace_back(slot.name);
        }
    }
    json_t* facts = json_object();
    for (const std::string& interface : options.names) {
        json_object_set_new(facts, interface.c_str(), interfaceFacts(interface.c_str(), options));
    }
    json_object_set_new(out, "facts", facts);

    char* text = json_dumps(out, JSON_INDENT(1) | JSON_SORT_KEYS);
    std::printf("%s\n", text);
    std::free(text);
    json_decref(out);
    globalThreadStateDestroy(state);
    closelog();
    return 0;
}
