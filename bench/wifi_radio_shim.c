// A stand-in radio for bench/footprint's "wifi-kernel" agent, preloaded into the agent:
// the sandbox's wlan0 (a veth) answers the wireless-extension requests, has a line in
// /proc/net/wireless and one nl80211 station, as an associated link's driver would.
// Everything else goes to the real calls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

static const char RADIO[] = "wlan0";
static const unsigned char ACCESS_POINT[6] = {0x3c, 0x37, 0x86, 0x1a, 0xb2, 0xc3};

int ioctl(int fd, unsigned long request, ...) {
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    static int (*real)(int, unsigned long, ...);
    if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (request < SIOCIWFIRST || request > SIOCIWLAST) return real(fd, request, argument);
    struct iwreq* w = argument;
    if (strcmp(w->ifr_name, RADIO) != 0) {
        errno = ENOTTY;
        return -1;
    }
    switch (request) {
        case SIOCGIWNAME: strcpy(w->u.name, "IEEE 802.11"); return 0;
        case SIOCGIWAP: memcpy(w->u.ap_addr.sa_data, ACCESS_POINT, 6); return 0;
        case SIOCGIWESSID: memcpy(w->u.essid.pointer, "office-5g", 9); w->u.essid.length = 9; return 0;
        case SIOCGIWFREQ: w->u.freq.m = 5745000; w->u.freq.e = 3; return 0;
        case SIOCGIWRATE: w->u.bitrate.value = 433300000; return 0;
        case SIOCGIWRANGE: {
            struct iw_range* range = w->u.data.pointer;
            range->max_qual.qual = 70;
            range->max_qual.level = 0;
            return 0;
        }
        default: errno = EOPNOTSUPP; return -1;
    }
}

static const char PROC_WIRELESS[] =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
    " wlan0: 0000   58.  -52.  -256        0      0      0      0    160        0\n";

FILE* fopen(const char* path, const char* mode) {
    static FILE* (*real)(const char*, const char*);
    if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
    if (strcmp(path, "/proc/net/wireless") == 0) return fmemopen((void*)PROC_WIRELESS, sizeof PROC_WIRELESS - 1, "r");
    return real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

// nl80211: the family resolves, and a station dump hands one station to the valid-message
// callback the caller set.
static nl_recvmsg_msg_cb_t stationCallback;
static void* stationArgument;

int genl_ctrl_resolve(struct nl_sock* sock, const char* name) {
    (void)sock;
    return strcmp(name, NL80211_GENL_NAME) == 0 ? 28 : -NLE_OBJ_NOTFOUND;
}

int nl_socket_modify_cb(struct nl_sock* sock, enum nl_cb_type type, enum nl_cb_kind kind, nl_recvmsg_msg_cb_t func,
                        void* arg) {
    static int (*real)(struct nl_sock*, enum nl_cb_type, enum nl_cb_kind, nl_recvmsg_msg_cb_t, void*);
    if (real == NULL) real = dlsym(RTLD_NEXT, "nl_socket_modify_cb");
    if (type == NL_CB_VALID) {
        stationCallback = func;
        stationArgument = arg;
    }
    return real(sock, type, kind, func, arg);
}

int nl_send_auto(struct nl_sock* sock, struct nl_msg* msg) {
    (void)sock;
    return (int)nlmsg_hdr(msg)->nlmsg_len;
}

int nl_recvmsgs_default(struct nl_sock* sock) {
    (void)sock;
    struct nl_msg* msg = nlmsg_alloc();
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, NLM_F_MULTI, NL80211_CMD_NEW_STATION, 0);
    nla_put(msg, NL80211_ATTR_MAC, 6, ACCESS_POINT);
    struct nlattr* info = nla_nest_start(msg, NL80211_ATTR_STA_INFO);
    nla_put_u8(msg, NL80211_STA_INFO_SIGNAL, (unsigned char)-47);
    struct nlattr* rate = nla_nest_start(msg, NL80211_STA_INFO_TX_BITRATE);
    nla_put_u32(msg, NL80211_RATE_INFO_BITRATE32, 3900);
    nla_nest_end(msg, rate);
    nla_nest_end(msg, info);
    if (stationCallback != NULL) stationCallback(msg, stationArgument);
    nlmsg_free(msg);
    return 0;
}
