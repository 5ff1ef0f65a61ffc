// The agent's heartbeat (its message, the stall check of a WiFi link) and the watchdog
// of the server's silence.

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/sysinfo.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "communication/heartbeat.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"

namespace {

HeartbeatInterfaceStats entryFor(const char* name, bool wireless, double rxRate, double txRate) {
    HeartbeatInterfaceStats entry{};
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.wireless = wireless ? 1 : 0;
    entry.rxRate = rxRate;
    entry.txRate = txRate;
    return entry;
}

std::string interfaceObject(const HeartbeatInterfaceStats& entry, int profileId, const HeartbeatWiFiFacts* wifi) {
    char text[HEARTBEAT_INTERFACE_TEXT_SIZE];
    int length = formatHeartbeatInterface(text, entry, profileId, wifi);
    if (length < 0) return "(left out)";
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(text));
    return text;
}

TEST(HeartbeatMessage, InterfaceObjects) {
    HeartbeatWiFiFacts facts{-52.5, "58/70", 149, 433.3};
    HeartbeatWiFiFacts noQuality{-60, "", 36, 6};
    HeartbeatWiFiFacts quoted{-60, "5\"/\\70", 11, 54};
    struct Case {
        HeartbeatInterfaceStats entry;
        int profileId;
        const HeartbeatWiFiFacts* wifi;
        std::string expected;
    };
    const Case cases[] = {
        {entryFor("eth0", false, 1234.5678, 0), 4, &facts, R"({"key":"eth0","rx_rate":1234.57,"tx_rate":0.00})"},
        {entryFor("wlan0", true, 10, 20), -1, nullptr,
         R"({"key":"wlan0","rx_rate":10.00,"tx_rate":20.00,"wifi_profile_id":null})"},
        {entryFor("wlan0", true, 10, 20), 3, &facts,
         R"({"key":"wlan0","rx_rate":10.00,"tx_rate":20.00,"wifi_profile_id":3,"signal_level":-52.50,)"
         R"("link_quality":"58/70","channel":149,"bit_rate":433.30})"},
        {entryFor("wlan0", true, 0, 0), -1, &noQuality,
         R"({"key":"wlan0","rx_rate":0.00,"tx_rate":0.00,"wifi_profile_id":null,"signal_level":-60.00,)"
         R"("link_quality":"","channel":0,"bit_rate":6.00})"},
        {entryFor("wlan0", true, NAN, INFINITY), 0, &quoted,
         R"({"key":"wlan0","rx_rate":0.00,"tx_rate":0.00,"wifi_profile_id":0,"signal_level":-60.00,)"
         R"("link_quality":"5\"/\\70","channel":11,"bit_rate":54.00})"},
        {entryFor("eth\"0", false, 1, 2), -1, nullptr, R"({"key":"eth\"0","rx_rate":1.00,"tx_rate":2.00})"},
    };
    for (const Case& c : cases) EXPECT_EQ(interfaceObject(c.entry, c.profileId, c.wifi), c.expected);

    // A name whose escaped form cannot fit leaves the object out.
    HeartbeatInterfaceStats huge{};
    std::memset(huge.name, '\x01', sizeof huge.name - 1);
    EXPECT_EQ(interfaceObject(huge, -1, nullptr), "(left out)");
}

TEST(HeartbeatMessage, MembersInOrder) {
    struct sysinfo system {};
    system.uptime = 3600;
    system.loads[0] = 65536;      // 1.00
    system.loads[1] = 32768;      // 0.50
    system.loads[2] = 1311;       // 0.02
    system.totalram = 1000000;
    system.freeram = 400000;
    system.sharedram = 1000;
    system.bufferram = 2000;
    system.totalswap = 3000;
    system.freeswap = 2500;
    system.procs = 123;
    system.totalhigh = 0;
    system.freehigh = 0;
    system.mem_unit = 4096;
    PerformanceMetrics metrics{12.345, 40.0, NAN};
    const char* objects[] = {R"({"key":"eth0","rx_rate":1.00,"tx_rate":2.00})",
                             R"({"key":"wlan0","rx_rate":3.00,"tx_rate":4.00,"wifi_profile_id":null})"};
    const std::string head =
        R"({"command":1301,"agent_id":42,"thread_count":17,"test_count":3,"uptime":3600,"loads":[1.00,0.50,0.02],)"
        R"("totalram":1000000,"freeram":400000,"sharedram":1000,"bufferram":2000,"totalswap":3000,"freeswap":2500,)"
        R"("procs":123,"totalhigh":0,"freehigh":0,"mem_unit":4096,)"
        R"("performance_metrics":{"cpu_utilization":12.35,"memory_utilization":40.00,"disk_utilization":0.00},)"
        R"("timestamp":1765555200123,"network_interfaces":[)";
    struct Case {
        int count;
        std::string interfaces;
    };
    const Case cases[] = {
        {0, ""},
        {1, objects[0]},
        {2, std::string(objects[0]) + "," + objects[1]},
    };
    for (const Case& c : cases) {
        char buffer[32768];
        int length = formatHeartbeatMessage(buffer, sizeof buffer, 42, 17, 3, system, metrics, 1765555200123ULL,
                                            objects, c.count);
        std::string expected = head + c.interfaces + R"(],"lost":0})";
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(length, static_cast<int>(expected.size()));
        json_error_t error;
        json_t* parsed = json_loads(buffer, 0, &error);
        EXPECT_NE(parsed, nullptr) << error.text;
        json_decref(parsed);
    }
}

TEST(HeartbeatMessage, TooSmallABufferStillCountsTheWholeLength) {
    struct sysinfo system {};
    PerformanceMetrics metrics{};
    char full[32768];
    int whole = formatHeartbeatMessage(full, sizeof full, 1, 1, 0, system, metrics, 1, nullptr, 0);
    char small[64];
    EXPECT_EQ(formatHeartbeatMessage(small, sizeof small, 1, 1, 0, system, metrics, 1, nullptr, 0), whole);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(HeartbeatMessage, QueuedWithTheWiFiFactsOfTheWirelessSlot) {
    FakeInterfaceSystem fake;
    fake.toolOutput["iw wlan0 link"] =
        "Connected to 3c:37:86:11:22:33 (on wlan0)\n\tsignal: -47 dBm\n\ttx bitrate: 390.0 MBit/s VHT-MCS 8\n";
    fake.toolOutput["iwconfig wlan0"] = "          Link Quality=63/70  Signal level=-47 dBm\n";
    fake.toolOutput["iwgetid -r -c wlan0"] = "149\n";
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    ASSERT_TRUE(state != nullptr && output != nullptr);
    HeartbeatInterfaceStats stats[2] = {entryFor("eth0", false, 8000, 16000), entryFor("wlan0", true, 1, 2)};
    PerformanceMetrics metrics{1, 2, 3};
    uint64_t since = getEpoch();
    ASSERT_EQ(sendHeartbeat(output, 42, 9, 0, stats, &metrics, state), 0);
    std::vector<std::string> messages = takeMessagesSince(output, since);
    ASSERT_EQ(messages.size(), 1u);
    const std::string& message = messages[0];
    EXPECT_EQ(message.rfind(R"({"command":1301,"agent_id":42,"thread_count":9,"test_count":0,"uptime":)", 0), 0u)
        << message;
    EXPECT_NE(message.find(R"("timestamp":T,"network_interfaces":[{"key":"eth0","rx_rate":8000.00,)"
                           R"("tx_rate":16000.00},{"key":"wlan0","rx_rate":1.00,"tx_rate":2.00,)"
                           R"("wifi_profile_id":null,"signal_level":-47.00,"link_quality":"63/70",)"
                           R"("channel":149,"bit_rate":390.00}],"lost":0})"),
              std::string::npos)
        << message;

    // An unused slot gives no object.
    stats[1].name[0] = '\0';
    ASSERT_EQ(sendHeartbeat(output, 42, 9, 0, stats, &metrics, state), 0);
    messages = takeMessagesSince(output, since);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(R"("network_interfaces":[{"key":"eth0","rx_rate":8000.00,"tx_rate":16000.00}],)"),
              std::string::npos)
        << messages[0];
    sharedBufferDestroy(output);
    globalThreadStateDestroy(state);
}

// The receive and transmit counts of one wireless slot at successive heartbeats;
// returns the heartbeats (from 1) at which a restart was due.
std::vector<int> restartsDue(const std::vector<double>& rx, const std::vector<double>& tx) {
    HeartbeatInterfaceStats entry = entryFor("wlan0", true, 0, 0);
    std::vector<int> due;
    for (size_t i = 0; i < rx.size(); ++i) {
        entry.rxPrevious = rx[i];
        entry.txPrevious = tx[i];
        if (heartbeatStallCheck(&entry)) due.push_back(static_cast<int>(i) + 1);
    }
    return due;
}

TEST(HeartbeatStall, TenUnchangedCountsMakeARestartDue) {
    std::vector<double> moving;
    for (int i = 0; i < 30; ++i) moving.push_back(1000.0 * (i + 1));
    std::vector<double> stuck(30, 500);
    std::vector<double> zero(30, 0);
    std::vector<double> movesAtNine(stuck);
    movesAtNine[9] = 600;  // the 10th heartbeat sees a change: counting starts over
    for (size_t i = 10; i < movesAtNine.size(); ++i) movesAtNine[i] = 600;

    struct Case {
        const char* what;
        std::vector<double> rx;
        std::vector<double> tx;
        std::vector<int> due;
    };
    std::vector<int> fromEleven;
    for (int i = 11; i <= 30; ++i) fromEleven.push_back(i);
    std::vector<int> fromTwenty;
    for (int i = 20; i <= 30; ++i) fromTwenty.push_back(i);
    const Case cases[] = {
        {"traffic both ways", moving, moving, {}},
        {"receive stuck", stuck, moving, fromEleven},
        {"transmit stuck", moving, stuck, fromEleven},
        {"no traffic ever", zero, zero, {}},
        {"moves once, then stuck again", movesAtNine, moving, fromTwenty},
    };
    for (const Case& c : cases) EXPECT_EQ(restartsDue(c.rx, c.tx), c.due) << c.what;
}

struct SilenceWatchdog : ::testing::Test {
    GlobalThreadState* state = globalThreadStateInit();
    ServerHeartbeatData* data = serverHeartbeatDataInit(state);

    void SetUp() override { ASSERT_TRUE(state != nullptr && data != nullptr); }
    void TearDown() override {
        serverHeartbeatDataDestroy(data);
        globalThreadStateDestroy(state);
    }
    void socket(uint8_t value) {
        pthread_mutex_lock(&state->globalSocketStateMutex);
        state->globalSocketState = value;
        pthread_mutex_unlock(&state->globalSocketStateMutex);
    }
    // Runs `seconds` turns; the turns (from 1) after which the connection was found
    // marked disconnected, each mark cleared again.
    std::vector<int> run(int seconds, int resetAfter = -1) {
        std::vector<int> marks;
        for (int second = 1; second <= seconds; ++second) {
            EXPECT_TRUE(serverHeartbeatTurn(data));
            if (getGlobalConnectionState(state) == CONNECTION_STATE_DISCONNECTED) {
                marks.push_back(second);
                setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
            }
            if (second == resetAfter) resetServerHeartbeatTimer(data);
        }
        return marks;
    }
    int seconds() {
        pthread_mutex_lock(&data->mutex);
        int value = data->seconds;
        pthread_mutex_unlock(&data->mutex);
        return value;
    }
};

TEST_F(SilenceWatchdog, TenSilentSecondsWithTheSocketOpenEndTheLinkOnce) {
    socket(SOCKET_STATE_OPEN);
    setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(run(60), std::vector<int>{11});
}

TEST_F(SilenceWatchdog, AMessageAtSecondNineStartsTheCountAgain) {
    socket(SOCKET_STATE_OPEN);
    setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(run(30, 9), std::vector<int>{20});
}

TEST_F(SilenceWatchdog, AClosedSocketHoldsTheCounterAtZero) {
    socket(SOCKET_STATE_OPEN);
    setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
    run(5);
    EXPECT_EQ(seconds(), 5);
    socket(SOCKET_STATE_CLOSED);
    EXPECT_TRUE(run(60).empty());
    EXPECT_EQ(seconds(), 0);
    socket(SOCKET_STATE_OPEN);
    EXPECT_EQ(run(12), std::vector<int>{11});
}

// The watchdog thread's deadline: the link ends once the server has been silent for the
// limit, once; a message moves the deadline; a closed socket holds the silence at 0.
TEST_F(SilenceWatchdog, TheDeadlineEndsASilentLinkOnceAndAMessageMovesIt) {
    socket(SOCKET_STATE_OPEN);
    setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
    resetServerHeartbeatTimer(data);
    long wait = serverHeartbeatWatch(data);
    EXPECT_GT(wait, 9000);  // the rest of the 10 s
    EXPECT_LE(wait, 10000);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);

    auto silentFor = [&](int seconds) {
        pthread_mutex_lock(&data->mutex);
        data->silenceSince -= int64_t{seconds} * 1000000000;
        pthread_mutex_unlock(&data->mutex);
    };
    silentFor(9);
    wait = serverHeartbeatWatch(data);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 1000);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);
    silentFor(1);
    EXPECT_GT(serverHeartbeatWatch(data), 0);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(seconds(), 10);
    setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
    silentFor(20);
    serverHeartbeatWatch(data);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);  // once per silence

    resetServerHeartbeatTimer(data);  // a server message
    silentFor(9);
    serverHeartbeatWatch(data);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);
    socket(SOCKET_STATE_CLOSED);
    serverHeartbeatWatch(data);
    EXPECT_EQ(seconds(), 0);
    socket(SOCKET_STATE_OPEN);
    silentFor(9);
    serverHeartbeatWatch(data);
    EXPECT_EQ(getGlobalConnectionState(state), CONNECTION_STATE_CONNECTED);
}

// ---- One watchdog per link, however its turns fall.

// A timeline in tenths of a second: links open and close, the server speaks, and the
// watchdog takes its turn at every second's middle unless it is stalled (a loaded
// machine). A turn that finds the connection marked disconnected ends the link at once,
// as the transport does.
struct LinkEvent {
    enum Kind { Open, Close, Message } kind;
    int at;  // tenths of a second
};

struct SilenceCase {
    const char* what;
    int length;                               // tenths of a second simulated
    std::vector<LinkEvent> events;
    std::vector<std::pair<int, int>> stalls;  // [from, to): no turn
    // Each link (by its Open, in order) and the window, in tenths of a second after it
    // opened, in which it must be ended; {-1, -1}: never ended.
    std::vector<std::pair<int, int>> endedAfter;
};

// For each link: tenths of a second from its opening to its end by the watchdog, or -1.
std::vector<int> linkEnds(GlobalThreadState* state, ServerHeartbeatData* data, const SilenceCase& c) {
    auto setSocket = [&](uint8_t value) {
        pthread_mutex_lock(&state->globalSocketStateMutex);
        state->globalSocketState = value;
        pthread_mutex_unlock(&state->globalSocketStateMutex);
    };
    std::vector<int> ends;
    int openedAt = -1;
    for (int now = 0; now < c.length; ++now) {
        for (const LinkEvent& event : c.events) {
            if (event.at != now) continue;
            if (event.kind == LinkEvent::Open) {
                serverHeartbeatNewLink();
                setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
                setSocket(SOCKET_STATE_OPEN);
                openedAt = now;
                ends.push_back(-1);
            } else if (event.kind == LinkEvent::Close) {
                setSocket(SOCKET_STATE_CLOSED);
                openedAt = -1;
            } else {
                resetServerHeartbeatTimer(data);
            }
        }
        bool stalled = false;
        for (const auto& stall : c.stalls) stalled = stalled || (now >= stall.first && now < stall.second);
        if (now % 10 != 5 || stalled) continue;
        EXPECT_TRUE(serverHeartbeatTurn(data));
        if (getGlobalConnectionState(state) == CONNECTION_STATE_DISCONNECTED) {
            if (openedAt >= 0 && !ends.empty() && ends.back() < 0) {
                ends.back() = now - openedAt;
            } else {
                ends.push_back(-2);  // a mark with no link of its own
            }
            setSocket(SOCKET_STATE_CLOSED);
            setGlobalConnectionState(state, CONNECTION_STATE_CONNECTED);
            openedAt = -1;
        }
    }
    return ends;
}

TEST_F(SilenceWatchdog, EachLinkIsEndedOnceWhenItsServerIsSilentHoweverTheTurnsFall) {
    using E = LinkEvent;
    std::vector<LinkEvent> everyFourSeconds = {{E::Open, 0}};
    for (int at = 40; at < 1200; at += 40) everyFourSeconds.push_back({E::Message, at});
    std::vector<LinkEvent> silentThenSpeaking = {{E::Open, 0}, {E::Open, 130}};
    for (int at = 170; at < 1200; at += 40) silentThenSpeaking.push_back({E::Message, at});
    const SilenceCase cases[] = {
        {"a silent server's link is ended 10 to 13 s after it opened", 300, {{E::Open, 0}}, {}, {{100, 130}}},
        {"a live link with a message every 4 s is never ended", 1200, everyFourSeconds, {}, {{-1, -1}}},
        {"the turns miss the closed gap after a link the watchdog ended; the next silent link is ended too", 400,
         {{E::Open, 0}, {E::Open, 130}}, {{106, 140}}, {{100, 130}, {100, 130}}},
        {"the turns miss the gap after a link that ended for another reason after 9 s of silence", 400,
         {{E::Open, 0}, {E::Close, 92}, {E::Open, 120}}, {{90, 125}}, {{-1, -1}, {100, 130}}},
        {"a link ended by another rule with the count at the limit; the next one still gets its 10 s", 400,
         {{E::Open, 0}, {E::Close, 102}, {E::Open, 130}}, {{100, 140}}, {{-1, -1}, {100, 130}}},
        {"after a missed gap a new link whose server speaks every 4 s is never ended", 1200, silentThenSpeaking,
         {{106, 140}}, {{100, 130}, {-1, -1}}},
    };
    for (const SilenceCase& c : cases) {
        ServerHeartbeatData* record = serverHeartbeatDataInit(state);
        ASSERT_NE(record, nullptr);
        std::vector<int> ends = linkEnds(state, record, c);
        serverHeartbeatDataDestroy(record);
        ASSERT_EQ(ends.size(), c.endedAfter.size()) << c.what;
        for (size_t i = 0; i < ends.size(); ++i) {
            if (c.endedAfter[i].first < 0) {
                EXPECT_EQ(ends[i], -1) << c.what << ": link " << i + 1 << " was ended";
            } else {
                EXPECT_GE(ends[i], c.endedAfter[i].first) << c.what << ": link " << i + 1;
                EXPECT_LE(ends[i], c.endedAfter[i].second) << c.what << ": link " << i + 1;
            }
        }
    }
}

}  // namespace
