// Access-point scans: both tool readers over recorded outputs (rows, statuses, order,
// the row cap), the scan itself with the tool and the clock played by fakes (time-out
// row, missing tool, the scan guard), the channel table and the request thread's
// refusal of bad interface keys.

#include <gtest/gtest.h>
#include <jansson.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration/access_points.h"
#include "core/command_runner.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "interfaces/wifi_link.h"
#include "interfaces_fake_system.h"
#include "output_messages.h"
#include "process_table.h"
#include "temp_dir.h"
#include "test_clocks.h"

namespace {

std::string fixture(const std::string& name) {
    std::string source = __FILE__;
    std::string path = source.substr(0, source.rfind('/') + 1) + "../fixtures/scans/" + name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

struct Parsed {
    int status;
    int cells;
    json_t* table;  // owned
};

Parsed parse(ScanTool tool, const std::string& text, bool percentage = false) {
    ScanReader reader;
    scanReaderInit(&reader, tool, percentage, "wlan0", "scan");
    for (const std::string& line : lines(text)) {
        if (!scanReadLine(&reader, line)) break;
    }
    scanReaderFinish(&reader);
    std::string table = scanTable(tool, reader.status, false, reader.list);
    freeApInfoList(reader.list);
    reader.list = nullptr;
    json_error_t error;
    json_t* parsed = json_loads(table.c_str(), 0, &error);
    EXPECT_NE(parsed, nullptr) << error.text << " in " << table.substr(0, 200);
    return {reader.status, reader.cells, parsed};
}

// The data row of `bssid` (column 1), or null.
json_t* rowOf(json_t* table, const std::string& bssid) {
    for (size_t i = 1; i < json_array_size(table); ++i) {
        json_t* row = json_array_get(table, i);
        if (bssid == json_string_value(json_array_get(row, 1))) return row;
    }
    return nullptr;
}

std::string text(json_t* row, size_t column) { return json_string_value(json_array_get(row, column)); }
double number(json_t* row, size_t column) { return json_number_value(json_array_get(row, column)); }

TEST(AccessPointScan, ReadersOverRecordedOutputs) {
    struct Case {
        const char* file;
        ScanTool tool;
        int status;
        int cells;
        size_t rows;              // after the header
        const char* firstSsid;    // of the first row
    };
    const Case cases[] = {
        {"iwlist_scan_3.txt", ScanTool::Iwlist, SCAN_OK, 3, 3, "second"},
        {"iw_scan_3.txt", ScanTool::Iw, SCAN_OK, 3, 3, "second*"},
        {"iwlist_scan_120.txt", ScanTool::Iwlist, SCAN_OK, 120, 100, nullptr},
        {"iw_scan_120.txt", ScanTool::Iw, SCAN_OK, 120, 100, nullptr},
        {"iwlist_scan_320.txt", ScanTool::Iwlist, SCAN_OK, 300, 100, nullptr},
        {"iw_scan_320.txt", ScanTool::Iw, SCAN_OK, 300, 100, nullptr},
        {"iwlist_not_supported.txt", ScanTool::Iwlist, SCAN_NOT_SUPPORTED, 0, 1, "Scanning not supported"},
        {"iwlist_busy.txt", ScanTool::Iwlist, SCAN_RESOURCE_UNAVAILABLE, 0, 1, "Resource temporarily unavailable"},
        {"iwlist_too_many.txt", ScanTool::Iwlist, SCAN_READ_FAILED, 0, 1,
         "Failed to read scan data (too many results)"},
        {"iwlist_no_results.txt", ScanTool::Iwlist, SCAN_NO_RESULTS, 0, 1, "No scan results (interface might be down)"},
        {"iwlist_not_found.txt", ScanTool::Iwlist, SCAN_COMMAND_NOT_FOUND, 0, 1, "Command not found!"},
        {"iwlist_aborted.txt", ScanTool::Iwlist, SCAN_ABORTED, 0, 1, "Scan aborted!"},
        {"iw_no_device.txt", ScanTool::Iw, SCAN_NO_DEVICE, 0, 1, "No such device!"},
        {"iw_busy.txt", ScanTool::Iw, SCAN_DEVICE_BUSY, 0, 1, "Device or resource busy"},
        {"iw_network_down.txt", ScanTool::Iw, SCAN_NO_RESULTS, 0, 1, "No scan results (interface might be down)"},
        {"iw_aborted.txt", ScanTool::Iw, SCAN_ABORTED, 0, 1, "Scan aborted!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Parsed p = parse(c.tool, fixture(c.file));
        ASSERT_NE(p.table, nullptr);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.cells, c.cells);
        ASSERT_EQ(json_array_size(p.table), c.rows + 1);
        json_t* header = json_array_get(p.table, 0);
        EXPECT_EQ(json_array_size(header), c.tool == ScanTool::Iw ? 5u : 6u);
        if (c.firstSsid != nullptr) {
            EXPECT_EQ(text(json_array_get(p.table, 1), 0), c.firstSsid);
        }
        if (c.status != SCAN_OK) {
            json_t* row = json_array_get(p.table, 1);
            EXPECT_EQ(text(row, 1), "N/A");
            if (c.tool == ScanTool::Iwlist) {
                EXPECT_EQ(text(row, 3), "0/0");
            }
        }
        // Strongest first.
        for (size_t i = 2; c.status == SCAN_OK && i < json_array_size(p.table); ++i) {
            size_t level = 2;
            EXPECT_GE(number(json_array_get(p.table, i - 1), level), number(json_array_get(p.table, i), level));
        }
        json_decref(p.table);
    }
}

TEST(AccessPointScan, EqualLevelsLaterFirstAndChannelsFromFrequency) {
    // -60, -40, -60 dBm: -40 first, then the third cell, then the first.
    Parsed p = parse(ScanTool::Iwlist, fixture("iwlist_scan_3.txt"));
    ASSERT_NE(p.table, nullptr);
    std::vector<std::string> order;
    for (size_t i = 1; i < json_array_size(p.table); ++i) order.push_back(text(json_array_get(p.table, i), 1));
    EXPECT_EQ(order, (std::vector<std::string>{"00:1A:2B:3C:4D:02", "00:1A:2B:3C:4D:03", "00:1A:2B:3C:4D:01"}));
    json_t* second = rowOf(p.table, "00:1A:2B:3C:4D:02");
    EXPECT_EQ(text(second, 3), "70/70");
    EXPECT_DOUBLE_EQ(number(second, 4), 2.44);  // 2.437 at three significant digits
    EXPECT_EQ(number(second, 5), 6);
    json_decref(p.table);

    struct Case {
        const char* cell;
        int channel;
    };
    const Case cases[] = {
        {"Frequency:2.437 GHz (Channel 6)", 6},
        {"Frequency:5.745 GHz", 149},
        {"Frequency:5.845 GHz", 0},
        {"Frequency:2.484 GHz", 14},
        {"Frequency:6.115 GHz", 33},
    };
    for (const Case& c : cases) {
        std::string output = std::string("          Cell 01 - Address: 00:11:22:33:44:55\n                    ") +
                             c.cell + "\n                    ESSID:\"x\"\n";
        Parsed q = parse(ScanTool::Iwlist, output);
        ASSERT_NE(q.table, nullptr);
        EXPECT_EQ(number(json_array_get(q.table, 1), 5), c.channel) << c.cell;
        json_decref(q.table);
    }
}

// Every cell a reader kept, in list order, as "ssid|frequency|channel".
std::vector<std::string> cellsOf(ScanTool tool, const std::string& output) {
    ScanReader reader;
    scanReaderInit(&reader, tool, false, "wlan0", "scan");
    for (const std::string& line : lines(output)) {
        if (!scanReadLine(&reader, line)) break;
    }
    scanReaderFinish(&reader);
    std::vector<std::string> cells;
    for (const ApInfo* node = reader.list; node != nullptr; node = node->next) {
        char frequency[32];
        std::snprintf(frequency, sizeof frequency, "%.3f", node->frequency);
        cells.push_back(std::string(node->ssid) + "|" + frequency + "|" + std::to_string(node->channel));
    }
    freeApInfoList(reader.list);
    reader.list = nullptr;
    return cells;
}

TEST(AccessPointScan, NamesAndBlocksOfRecordedCells) {
    std::vector<std::string> iw = cellsOf(ScanTool::Iw, fixture("iw_scan_120.txt"));
    std::vector<std::string> iwlist = cellsOf(ScanTool::Iwlist, fixture("iwlist_scan_120.txt"));
    ASSERT_EQ(iw.size(), 120u);
    ASSERT_EQ(iwlist.size(), 120u);
    struct Case {
        const std::vector<std::string>* cells;
        std::string prefix;  // "ssid|"
    };
    const Case cases[] = {
        // Escapes stay as the tools print them; quotes inside the name survive.
        {&iw, "Bob's \"Cafe\"|"},
        {&iwlist, "Bob's \"Cafe\"|"},
        {&iw, "Caf\\xc3\\xa9 R\\xc3\\xa9publique|"},
        {&iwlist, "Caf\\xC3\\xA9 R\\xC3\\xA9publique|"},
        {&iw, "back\\x5cslash|"},
        {&iwlist, "back\\slash|"},
        {&iw, "\\x20lead and trail\\x20|"},
        {&iwlist, " lead and trail |"},
        {&iw, "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00|"},
        {&iw, "|"},
        {&iwlist, "|"},
        // The printed quotation-mark escape becomes an apostrophe.
        {&iwlist, "Joe's Bar|"},
        {&iw, std::string(32, 'A') + "|"},
        // A Hotspot 2.0 cell keeps its SSID, not its HESSID.
        {&iw, "Boingo Passpoint|"},
        {&iwlist, "Boingo Passpoint|"},
        // A VHT cell keeps its frequency and primary channel.
        {&iw, "OfficeNet-5G|5."},
    };
    for (const Case& c : cases) {
        bool found = std::any_of(c.cells->begin(), c.cells->end(),
                                 [&](const std::string& cell) { return cell.rfind(c.prefix, 0) == 0; });
        EXPECT_TRUE(found) << c.prefix;
    }
    for (const std::string& cell : iw) {
        EXPECT_EQ(cell.find("02:00:5e"), std::string::npos) << cell;
        double frequency = std::stod(cell.substr(cell.find('|') + 1));
        EXPECT_TRUE((frequency > 2.4 && frequency < 2.5) || (frequency > 5.1 && frequency < 5.9)) << cell;
        EXPECT_NE(cell.substr(cell.rfind('|')), "|0") << cell;
    }
    // The associated cell is marked, and only that one.
    int marked = 0;
    for (const std::string& cell : iw) marked += cell.find("*|") != std::string::npos;
    EXPECT_EQ(marked, 1);
}

TEST(AccessPointScan, OddCellsAndLines) {
    struct Case {
        const char* output;
        bool percentage;
        double level;
        const char* ssid;
    };
    const Case cases[] = {
        {"Cell 01 - Address: 00:11:22:33:44:55\nQuality=40/70  Signal level=abc dBm\n", false, 0, ""},
        {"Cell 01 - Address: 00:11:22:33:44:55\nQuality=70/100  Signal level=70/100\n", true, -56, ""},
        {"Cell 01 - Address: 00:11:22:33:44:55\nQuality=70/100  Signal level=70/100\n", false, 0, ""},
        {"Cell 01 - Address: 00:11:22:33:44:55\nSignal level=-5/100\n", true, 0, ""},
        {"Cell 01 - Address: 00:11:22:33:44:55\nSignal level=nan dBm\n", false, 0, ""},
        {"Cell 01 - Address: 00:11:22:33:44:55\nESSID:\"\xff\xfe broken\"\n", false, 0, "?? broken"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(ScanTool::Iwlist, c.output, c.percentage);
        ASSERT_NE(p.table, nullptr) << c.output;
        ASSERT_EQ(json_array_size(p.table), 2u) << c.output;
        json_t* row = json_array_get(p.table, 1);
        EXPECT_EQ(text(row, 0), c.ssid) << c.output;
        EXPECT_EQ(number(row, 2), c.level) << c.output;
        json_decref(p.table);
    }
    // A line longer than the reader's buffer and a cell with neither name nor level.
    ScanReader reader;
    scanReaderInit(&reader, ScanTool::Iw, false, "wlan0", "scan");
    EXPECT_TRUE(scanReadLine(&reader, "BSS " + std::string(2000, 'f') + "(on wlan0)"));
    EXPECT_TRUE(scanReadLine(&reader, "\tSSID: " + std::string(600, 'x')));
    scanReaderFinish(&reader);
    ASSERT_NE(reader.list, nullptr);
    EXPECT_EQ(std::string(reader.list->bssid), std::string(17, 'f'));
    EXPECT_EQ(std::string(reader.list->ssid), std::string(63, 'x'));
    freeApInfoList(reader.list);

    // A bare "BSS" line (found by fuzzing): a cell with an empty address, copied cleanly.
    ScanReader bare;
    scanReaderInit(&bare, ScanTool::Iw, false, "wlan0", "scan");
    EXPECT_TRUE(scanReadLine(&bare, "BSS"));
    scanReaderFinish(&bare);
    for (const ApInfo* node = bare.list; node != nullptr; node = node->next) EXPECT_STREQ(node->bssid, "");
    freeApInfoList(bare.list);
}

TEST(AccessPointScan, ChannelTableEdges) {
    struct Case {
        int frequency;
        int rc;
        int channel;
    };
    const Case cases[] = {
        {0, 1, 0},       {2407, 1, 0},    {2412, 0, 1},    {2413, 1, 0},    {2472, 0, 13},   {2477, 1, 0},
        {2484, 0, 14},   {5170, 1, 0},    {5180, 0, 36},   {5200, 0, 40},   {5190, 1, 0},    {5320, 0, 64},
        {5340, 1, 0},    {5500, 0, 100},  {5720, 0, 144},  {5740, 1, 0},    {5745, 0, 149},  {5825, 0, 165},
        {5845, 1, 0},    {5955, 0, 1},    {7115, 0, 233},  {7135, 1, 0},    {-2412, 1, 0},   {INT32_MAX, 1, 0},
    };
    for (const Case& c : cases) {
        int32_t channel = 0;
        EXPECT_EQ(getChannelFromFrequencyLinux(&channel, c.frequency), c.rc) << c.frequency;
        if (c.rc == 0) {
            EXPECT_EQ(channel, c.channel) << c.frequency;
        }
    }
}

TEST(AccessPointScan, InsertKeepsDescendingLevelsLaterEqualFirst) {
    ApInfo* list = nullptr;
    const double levels[] = {-60, -40, -60, -90, -40};
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) list = insertApInfoList(list, names[i], "", "", levels[i], 2.412, 1);
    std::string order;
    for (ApInfo* node = list; node != nullptr; node = node->next) order += node->ssid;
    EXPECT_EQ(order, "ebcad");
    freeApInfoList(list);
}

// ---- The scan with its tools played by fakes.

std::string g_output;
int g_status = 0;
uint64_t g_advance = 0;  // milliseconds the fake clock moves while the tool runs
FakeInterfaceSystem* g_fake = nullptr;
std::vector<std::string> g_runs;

int fakeRunner(const std::vector<std::string>& argv, int, const StopCheck&,
               const std::function<bool(std::string_view)>& onLine) {
    std::string call;
    for (const std::string& arg : argv) call += (call.empty() ? "" : " ") + arg;
    g_runs.push_back(call);
    g_fake->now += g_advance;
    for (const std::string& line : lines(g_output)) {
        if (!onLine(line)) break;
    }
    return g_status;
}

struct Scan : ::testing::Test {
    FakeInterfaceSystem fake;
    GlobalThreadState* state = globalThreadStateInit();
    void SetUp() override {
        g_fake = &fake;
        g_output.clear();
        g_status = 0;
        g_advance = 0;
        g_runs.clear();
        fake.toolOutput["ip address show wlan0 up"] = "3: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n";
        setScanLineRunner(fakeRunner);
    }
    void TearDown() override {
        setScanLineRunner(nullptr);
        globalThreadStateDestroy(state);
        g_fake = nullptr;
    }
    // One request run as the router runs it: counted, on a thread of its own (which
    // detaches itself), waited for until it has left the count.
    void runScan(WifiAccessPointsThreadData* data) {
        ASSERT_NE(data, nullptr);
        incrementThreadCount(state);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, wifiAccessPoints, data), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (getGlobalThreadCount(state) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(getGlobalThreadCount(state), 0);
    }
};

// A request waiting for another scan's mutex gives the wait up when the agent begins to
// stop: no tool runs, and no table is sent for it.
TEST_F(Scan, ARequestWaitingForAnotherScanEndsAtTheStopWithoutAScan) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(setGlobalAgentUID(state, 5), 0);
    g_output = fixture("iwlist_scan_3.txt");
    ASSERT_EQ(pthread_mutex_lock(&state->scanCommandTimestampMutex), 0);  // the other scan
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setAgentStopping(state);
    });
    auto start = std::chrono::steady_clock::now();
    runScan(wifiAccessPointsThreadDataInit(buffer, "{\"key\":\"wlan0\"}", state));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    stopper.join();
    pthread_mutex_unlock(&state->scanCommandTimestampMutex);
    EXPECT_LT(took.count(), 5.0);
    EXPECT_TRUE(g_runs.empty()) << g_runs.front();
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    sharedBufferDestroy(buffer);
}

TEST_F(Scan, TimedOutRowTakesOneOfTheHundredRows) {
    g_output = fixture("iwlist_scan_320.txt");
    struct Case {
        uint64_t advance;
        bool timedOut;
    };
    for (const Case& c : {Case{58999, false}, Case{59000, true}}) {
        g_advance = c.advance;
        std::string table;
        EXPECT_EQ(parseIwlistScan(&table, "wlan0", state), SCAN_OK);
        json_t* parsed = json_loads(table.c_str(), 0, nullptr);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(json_array_size(parsed), 101u);
        EXPECT_EQ(text(json_array_get(parsed, 1), 0) == "Scan timed out!", c.timedOut);
        json_decref(parsed);
    }
    EXPECT_EQ(g_runs, (std::vector<std::string>(2, "iwlist wlan0 scan")));
}

TEST_F(Scan, MissingToolAndDownInterface) {
    g_status = 127;
    std::string table;
    EXPECT_EQ(parseIwlistScan(&table, "wlan0", state), SCAN_COMMAND_NOT_FOUND);
    EXPECT_NE(table.find("Command not found!"), std::string::npos) << table;
    EXPECT_EQ(parseIwlistScanIW(&table, "wlan0", state), SCAN_FAILED);
    EXPECT_NE(table.find("Scan failed!"), std::string::npos) << table;
    EXPECT_EQ(table.find("quality"), std::string::npos);

    // A down interface is brought up first; the scan runs either way.
    fake.toolOutput.erase("ip address show wlan0 up");
    fake.toolOutput["ip address show wlan0 up"] = "";
    fake.toolOutput["ifconfig wlan0 up"] = "SIOCSIFFLAGS: Operation not permitted\n";
    fake.toolCalls.clear();
    g_status = 0;
    g_output = fixture("iw_scan_3.txt");
    EXPECT_EQ(parseIwlistScanIW(&table, "wlan0", state), SCAN_OK);
    EXPECT_EQ(fake.toolCalls, (std::vector<std::string>{"ip address show wlan0 up", "ifconfig wlan0 up"}));
    EXPECT_NE(table.find("\"second*\""), std::string::npos) << table;
    EXPECT_EQ(isInterfaceUp("-a"), -1);
}

TEST_F(Scan, GuardLastsAMinuteFromTheScanStart) {
    bool guard = true;
    EXPECT_EQ(getScanCommandGuard(&guard, state), 0);
    EXPECT_FALSE(guard);  // no scan yet
    std::string table;
    parseIwlistScan(&table, "wlan0", state);
    uint64_t started = fake.now;
    struct Case {
        int64_t offset;
        bool guard;
    };
    for (const Case& c : {Case{0, true}, Case{59000, true}, Case{59999, true}, Case{60000, false}, Case{-1000, false}}) {
        fake.now = started + static_cast<uint64_t>(c.offset);
        EXPECT_EQ(getScanCommandGuard(&guard, state), 0);
        EXPECT_EQ(guard, c.guard) << c.offset;
    }
}

TEST_F(Scan, BadKeysScanNothingAndSendNull) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    setGlobalAgentUID(state, 77);
    const std::string requests[] = {
        "{}",
        "{\"key\":5}",
        "{\"key\":\"\"}",
        "{\"key\":\"wlan0; reboot\"}",
        "{\"key\":\"-a\"}",
        "{\"key\":\"" + std::string(300, 'w') + "\"}",
        "[1]",
        "not json",
    };
    for (const std::string& request : requests) {
        WifiAccessPointsThreadData* data = wifiAccessPointsThreadDataInit(buffer, request.c_str(), state);
        ASSERT_NE(data, nullptr);
        runScan(data);
        std::vector<std::string> messages = takeQueuedMessages(buffer);
        ASSERT_EQ(messages.size(), 1u) << request;
        EXPECT_NE(messages[0].find("\"command\":1320,"), std::string::npos);
        EXPECT_NE(messages[0].find("\"agent_id\":77,\"access_points\":null}"), std::string::npos) << messages[0];
    }
    EXPECT_TRUE(g_runs.empty());
    EXPECT_TRUE(fake.toolCalls.empty());

    // A good key: the iwlist table; a failing iwlist: the iw table.
    g_output = fixture("iwlist_scan_3.txt");
    WifiAccessPointsThreadData* data = wifiAccessPointsThreadDataInit(buffer, "{\"key\":\"wlan0\"}", state);
    runScan(data);
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"access_points\":[[\"ssid\",\"bssid\",\"signal_level\",\"quality\""),
              std::string::npos)
        << messages[0];

    // Before registration nothing is sent.
    state->globalAgentUID = -1;
    data = wifiAccessPointsThreadDataInit(buffer, "{\"key\":\"wlan0\"}", state);
    runScan(data);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    sharedBufferDestroy(buffer);
}

// ---- The real runner: its limit is time passing, whatever the wall clock does.

std::atomic<int> g_wallReads{0};
std::atomic<int64_t> g_wallStepMs{0};

// The machine's wall clock, set by g_wallStepMs once it has been read: a clock set that
// comes while the tool runs. The monotonic clock stays the machine's.
uint64_t steppedWall() {
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    int64_t step = g_wallReads.fetch_add(1) == 0 ? 0 : g_wallStepMs.load();
    return static_cast<uint64_t>(real + step);
}

struct RunnerRun {
    int status;
    size_t lines;
    double seconds;
};

RunnerRun runTool(const std::string& script, int timeoutSeconds, const StopCheck& stop = {}) {
    g_wallReads = 0;
    size_t lines = 0;
    auto started = std::chrono::steady_clock::now();
    int status = runScanLines({"/bin/sh", "-c", script}, timeoutSeconds, stop, [&lines](std::string_view) {
        ++lines;
        return true;
    });
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return {status, lines, took.count()};
}

TEST(ScanRunner, TheRunLimitIsTimePassingWhateverTheWallClockDoes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string pidFile = dir.file("tool.pid");
    // A tool that prints a cell's first line a moment after it started, then hangs for
    // far longer than the limit.
    std::string hanging = "echo $$ >'" + pidFile +
                          "'; sleep 0.3; echo '          Cell 01 - Address: 00:1A:2B:3C:4D:01'; exec sleep 60";
    // A healthy tool: six lines over about a second.
    std::string healthy = "for i in 1 2 3 4 5 6; do echo line $i; sleep 0.15; done";
    for (const WallClockStep& step : WALL_CLOCK_STEPS) {
        SCOPED_TRACE(step.what);
        g_wallStepMs = step.stepMs;
        setClocksForTest(steppedWall, nullptr);

        std::remove(pidFile.c_str());
        RunnerRun hung = runTool(hanging, 1);
        EXPECT_EQ(hung.status, COMMAND_TIMED_OUT);
        EXPECT_GE(hung.seconds, 0.9);
        EXPECT_LT(hung.seconds, 10.0) << "the limit is 1 s, the tool hangs for 60 s";
        std::string pid = fileContents(pidFile);
        ASSERT_FALSE(pid.empty());
        errno = 0;
        EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the tool is ended";
        EXPECT_EQ(errno, ESRCH);

        RunnerRun whole = runTool(healthy, 30);
        EXPECT_EQ(whole.status, 0);
        EXPECT_EQ(whole.lines, 6u) << "no line is cut";
        setClocksForTest(nullptr, nullptr);
    }
}

// A stop ends a scan tool that would run to its limit, and the tool's children with it,
// within a second or so.
TEST(ScanRunner, AStopEndsTheToolAndItsChildren) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string pidFile = dir.file("tool.pid"), childFile = dir.file("child.pid"), ready = dir.file("ready");
    std::string hanging = "sleep 40 & echo $! >'" + childFile + "'; echo $$ >'" + pidFile +
                          "'; echo '          Cell 01 - Address: 00:1A:2B:3C:4D:01'; : >'" + ready +
                          "'; exec sleep 40";
    // The stop comes a second after the tool has written its line and started its child,
    // however slowly the machine starts the tool.
    std::optional<std::chrono::steady_clock::time_point> asked;
    RunnerRun run = runTool(hanging, 60, [&asked, &ready] {
        if (!asked && access(ready.c_str(), F_OK) == 0) asked = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return asked && std::chrono::steady_clock::now() >= *asked;
    });
    EXPECT_EQ(run.status, COMMAND_STOPPED);
    EXPECT_EQ(run.lines, 1u);
    EXPECT_LT(run.seconds, 20.0) << "not the 40 s of the tool, nor its 60 s limit";
    for (const std::string& file : {pidFile, childFile}) {
        std::string pid = fileContents(file);
        ASSERT_FALSE(pid.empty()) << file;
        char state = processStat("/proc/" + std::to_string(std::stoi(pid))).state;
        EXPECT_TRUE(state == 0 || state == 'Z') << file << ": still running (" << state << ")";
    }
}

TEST(AccessPointMessage, FormatAndLimits) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendWifiAccessPoints(buffer, -1, "[]"), 0);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    uint64_t since = getEpoch();
    EXPECT_EQ(sendWifiAccessPoints(buffer, 5, "[[\"ssid\"]]"), 0);
    EXPECT_EQ(takeMessagesSince(buffer, since),
              std::vector<std::string>{"{\"command\":1320,\"timestamp\":T,\"agent_id\":5,\"access_points\":[[\"ssid\"]]}"});
    std::string huge = "[\"" + std::string(33000, 'x') + "\"]";
    EXPECT_EQ(sendWifiAccessPoints(buffer, 5, huge.c_str()), 1);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    sharedBufferDestroy(buffer);
}

}  // namespace
