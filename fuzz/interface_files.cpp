// The interface facts read from files: the DHCP lease, /etc/network/interfaces,
// dhcpcd.conf, resolv.conf, systemd-networkd's files and the kernel's byte counters.
// After a first byte that chooses the network manager running, the model and the
// interface, the input is cut at its NULs into those files' texts (in that order);
// the tools' answers go round the same texts. Addresses come out terminated within
// their size, a gateway is empty or an address, rates are finite and not negative.
// The files are read from memory through buffers kept from run to run: a run opens
// some twenty of them, and a real file or a new stdio buffer for each (allocated and
// filled anew under the sanitizer) made a run several times slower.

#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/utilities.h"
#include "fuzz_support.h"
#include "interfaces/interface_facts.h"
#include "interfaces/interface_names.h"
#include "interfaces/interfaces_info.h"

namespace {

int fileIndex(const char* path) {
    if (std::strstr(path, ".leases") != nullptr) return 0;
    if (std::strcmp(path, NETWORK_INTERFACES_FILE) == 0) return 1;
    if (std::strcmp(path, DHCPCD_CONF_FILE) == 0) return 2;
    if (std::strcmp(path, RESOLV_CONF_FILE) == 0) return 3;
    if (std::strstr(path, ".network") != nullptr) return 4;
    if (std::strstr(path, "rx_bytes") != nullptr) return 5;
    if (std::strstr(path, "tx_bytes") != nullptr) return 6;
    return 7;
}

// The fuzz system with every file, an empty one too, a stream over its text in memory.
// Each stream takes the next of a few fixed buffers: the readers have at most two
// files open at once.
const InterfaceSystem& memoryFiles() {
    static const InterfaceSystem RECORD = [] {
        InterfaceSystem r = FuzzSystem::record();
        r.openFile = [](const char* path) -> FILE* {
            static char buffers[8][4096];
            static size_t next = 0;
            FuzzSystem* s = FuzzSystem::current();
            std::string& content = s->texts[static_cast<size_t>(fileIndex(path)) % s->texts.size()];
            FILE* file = fmemopen(content.data(), content.size(), "r");
            if (file != nullptr) std::setvbuf(file, buffers[next++ % 8], _IOFBF, sizeof buffers[0]);
            return file;
        };
        return r;
    }();
    return RECORD;
}

// An address output; when `mustBeAddress`, one that is empty or an address.
struct Address : FuzzGuarded<INTERFACE_IP_SIZE> {
    void check(bool mustBeAddress) const {
        FuzzGuarded::check();
        if (mustBeAddress) FUZZ_CHECK(bytes[0] == '\0' || isIPv4OrIPv6Address(bytes));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    FuzzSystem system(fuzzPieces(input.rest()));
    system.fileIndex = fileIndex;
    setInterfaceSystem(&memoryFiles());
    static const char* const RUNNING[] = {nullptr, SYSTEMD_NETWORKD_PROCESS, NETWORK_MANAGER_PROCESS};
    system.runningProcess = RUNNING[choice % 3];
    system.model = (choice & 4) != 0 ? "rpi-model-b" : "unknown";
    const char* name = (choice & 8) != 0 ? "wlan0" : "eth0";

    for (int family : {AF_INET, AF_INET6}) {
        for (int dhcp : {0, 1}) {
            Address gateway;
            if (getGatewayLinux(gateway.bytes, name, dhcp, family) == 0) gateway.check(true);
        }
    }
    Address ip, netmask, dns1, dns2;
    if (getIPFromFile(ip.bytes, name) == 0) ip.check(true);
    if (getNetmaskFromFile(netmask.bytes, name) == 0) netmask.check(true);
    getDNSServerFromFile(dns1.bytes, dns2.bytes, name);
    dns1.check(false);
    dns2.check(false);
    Address linuxDns1, linuxDns2;
    getDNSServerLinux(linuxDns1.bytes, linuxDns2.bytes, name);
    linuxDns1.check(false);
    linuxDns2.check(false);
    int dhcp = -1;
    if (getDHCPLinux(&dhcp, name) == 0) FUZZ_CHECK(dhcp == 0 || dhcp == 1);

    // Two readings of the byte counters a second apart (the same texts both times).
    double rxRate = 0, rxPrevious = 0, txRate = 0, txPrevious = 0;
    uint64_t rxTime = 0, txTime = 0;
    for (int reading = 0; reading < 2; ++reading) {
        getInterfacesStatsLinux(&rxRate, &rxPrevious, &rxTime, &txRate, &txPrevious, &txTime, name);
        FUZZ_CHECK(std::isfinite(rxRate) && rxRate >= 0 && std::isfinite(txRate) && txRate >= 0);
    }
    return 0;
}
