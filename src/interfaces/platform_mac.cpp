#include "interfaces/platform_mac.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/logging.h"
#include "core/utilities.h"

int getPlatformMACLinux(char* mac, const char* ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logPrint(errno, "*getPlatformMAC: socket failed");
        return -1;
    }
    struct ifreq request = {};
    // A cut name would ask about another interface.
    if (Strncpy(request.ifr_name, ifname, sizeof request.ifr_name, "getPlatformMAC") != 0) {
        close(fd);
        return -1;
    }
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
        logPrint(errno, "*getPlatformMAC: ioctl failed");
        close(fd);
        return -1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    int length = std::snprintf(mac, PLATFORM_MAC_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                               bytes[3], bytes[4], bytes[5]);
    if (length < 0 || static_cast<size_t>(length) >= PLATFORM_MAC_SIZE) {
        logPrint(0, "*%s: snprintf failed\n", "getPlatformMAC");
    }
    close(fd);
    return 0;
}

int getPlatformMAC(char* mac, const char* ifname) {
    if (ifname == nullptr) {
        logPrint(0, "*%s: ifname is NULL\n", "getPlatformMAC");
        return -1;
    }
    if (ifname[0] == '\0') {
        logPrint(0, "*%s: ifname is empty\n", "getPlatformMAC");
        return -1;
    }
    if (getPlatformMACLinux(mac, ifname) != 0) {
        logPrint(0, "*%s: getPlatformMACLinux failed for interface \"%s\"\n", "getPlatformMAC", ifname);
        return -1;
    }
    return 0;
}
