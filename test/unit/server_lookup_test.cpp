#include "communication/server_lookup.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/global_thread_state.h"

namespace {

struct LookupFixture : ::testing::Test {
    GlobalThreadState* state = nullptr;
    void SetUp() override {
        state = globalThreadStateInit();
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override { globalThreadStateDestroy(state); }
};

std::vector<std::string> texts(const ServerAddresses& found) {
    std::vector<std::string> out;
    for (int i = 0; i < found.count; i++) out.emplace_back(found.entries[i].text);
    return out;
}

TEST_F(LookupFixture, ALiteralOfEitherFamilyIsItsOwnAddress) {
    for (const char* literal : {"10.77.1.1", "fd77:1::1"}) {
        struct addrinfo* addresses = nullptr;
        int lookupErrno = 0;
        ASSERT_EQ(lookupServer(literal, "9443", &addresses, &lookupErrno, state, "test"), 0) << literal;
        ASSERT_NE(addresses, nullptr);
        ServerAddresses found;
        collectServerAddresses(addresses, &found);
        freeaddrinfo(addresses);
        EXPECT_EQ(texts(found), std::vector<std::string>{literal});
        EXPECT_EQ(found.entries[0].family, std::strchr(literal, ':') != nullptr ? AF_INET6 : AF_INET);
    }
}

TEST_F(LookupFixture, AnEmptyPortLooksUpTheNameAlone) {
    struct addrinfo* addresses = nullptr;
    int lookupErrno = 0;
    ASSERT_EQ(lookupServer("127.0.0.1", "", &addresses, &lookupErrno, state, "test"), 0);
    freeaddrinfo(addresses);
}

TEST_F(LookupFixture, ALookupIsNotBegunOnceTheAgentStops) {
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    struct addrinfo* addresses = nullptr;
    int lookupErrno = 0;
    EXPECT_EQ(lookupServer("127.0.0.1", "9443", &addresses, &lookupErrno, state, "test"), SERVER_LOOKUP_STOPPED);
    EXPECT_EQ(addresses, nullptr);
    EXPECT_STRNE(lookupServerError(SERVER_LOOKUP_STOPPED), "");
}

TEST(ServerAddresses, KeepTheResolversOrderAndEachAddressOnce) {
    struct sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[0] = 0xfd;
    v6.sin6_addr.s6_addr[15] = 1;
    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0x0a4d0101);
    struct addrinfo third = {};
    third.ai_family = AF_INET6;
    third.ai_addr = reinterpret_cast<struct sockaddr*>(&v6);
    struct addrinfo second = {};
    second.ai_family = AF_INET;
    second.ai_addr = reinterpret_cast<struct sockaddr*>(&v4);
    second.ai_next = &third;
    struct addrinfo first = third;
    first.ai_next = &second;
    ServerAddresses found;
    collectServerAddresses(&first, &found);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"fd00::1", "10.77.1.1"}));
}

}  // namespace
