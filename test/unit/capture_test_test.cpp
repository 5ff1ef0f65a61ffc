#include "tests/capture_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <jansson.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "temp_dir.h"

namespace {

struct Options {
    captureOptions_t* o = static_cast<captureOptions_t*>(std::calloc(1, sizeof(captureOptions_t)));
    ~Options() { freeCaptureOptions(o); }
};

int with6GHz(uint8_t* flag) {
    *flag = 1;
    return 0;
}
int without6GHz(uint8_t* flag) {
    *flag = 0;
    return 0;
}
int failing6GHz(uint8_t* flag) {
    *flag = 0;
    return -2;
}

// ---- Channels.

struct ChannelCase {
    int channel;
    int frequency;  // 0: no channel
};

class Channels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channels, NumbersGiveTheirCentreFrequency) {
    int frequency = -7;
    int rc = getFrequencyFromChannel(GetParam().channel, &frequency);
    if (GetParam().frequency == 0) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(frequency, -7);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(frequency, GetParam().frequency);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbering, Channels,
    ::testing::Values(ChannelCase{1, 2412}, ChannelCase{6, 2437}, ChannelCase{11, 2462}, ChannelCase{13, 2472},
                      ChannelCase{14, 2484}, ChannelCase{36, 5180}, ChannelCase{64, 5320}, ChannelCase{100, 5500},
                      ChannelCase{144, 5720}, ChannelCase{149, 5745}, ChannelCase{165, 5825}, ChannelCase{17, 6035},
                      ChannelCase{145, 6675}, ChannelCase{169, 6795}, ChannelCase{233, 7115}, ChannelCase{0, 0},
                      ChannelCase{-1, 0}, ChannelCase{15, 0}, ChannelCase{16, 0}, ChannelCase{35, 0},
                      ChannelCase{38, 0}, ChannelCase{37, 6135}, ChannelCase{68, 0}, ChannelCase{96, 0}, ChannelCase{146, 0},
                      ChannelCase{148, 0}, ChannelCase{166, 0}, ChannelCase{168, 0}, ChannelCase{237, 0},
                      ChannelCase{INT_MAX, 0}, ChannelCase{INT_MIN, 0}));

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    bool sixGHz;
    int result;
    // id, duration, hopping interval, width, time-out
    std::vector<int> numbers;
    std::vector<int> channels;     // the leading slots
    std::vector<int> frequencies;  // the leading slots
    const char* cliOptions;
};

std::ostream& operator<<(std::ostream& out, const OptionsCase& c) { return out << c.name; }

class CaptureOptions : public ::testing::TestWithParam<OptionsCase> {};

std::string manyChannels(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i > 0 ? "," : "") + std::to_string(i % 11 + 1);
    return "[" + list + "]";
}

TEST_P(CaptureOptions, CommandsFillTheRecord) {
    const OptionsCase& c = GetParam();
    Options options;
    json_t* root = json_loads(c.command.c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr) << c.command;
    EXPECT_EQ(getCaptureOptionsOf(options.o, root, c.sixGHz ? with6GHz : without6GHz), c.result);
    json_decref(root);
    const captureOptions_t* o = options.o;
    EXPECT_EQ((std::vector<int>{o->testId, o->duration, o->hoppingInterval, o->channelWidth, o->timeout}), c.numbers);
    std::vector<int> channels(o->channels, o->channels + c.channels.size());
    std::vector<int> frequencies(o->frequencies, o->frequencies + c.frequencies.size());
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(frequencies, c.frequencies);
    if (c.cliOptions == nullptr) {
        EXPECT_EQ(o->cliOptions, nullptr);
    } else {
        ASSERT_NE(o->cliOptions, nullptr);
        EXPECT_STREQ(o->cliOptions, c.cliOptions);
    }
    EXPECT_EQ(std::string(o->captureFileName).rfind("/var/log/quorvia/capture_", 0), 0u) << o->captureFileName;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CaptureOptions,
    ::testing::Values(
        OptionsCase{"everything",
                    R"({"qv_test_id":5,"duration":3,"channel_hopping_interval":200,"channel_width_mhz":40,)"
                    R"("channels":[1,6,11],"frequencies":[2412,2437,2462],"cli_options":"  port 53 "})",
                    false, 0, {5, 3, 200, 40, 23}, {1, 6, 11, 0}, {2412, 2437, 2462, 0}, "port 53"},
        OptionsCase{"defaults", R"({"qv_test_id":1})", false, 0, {1, 60, 30, 20, 80}, {0}, {0}, nullptr},
        OptionsCase{"no test id", R"({"duration":3,"channels":[6]})", false, 1, {-1, 3, 30, 20, 23}, {6}, {0},
                    nullptr},
        OptionsCase{"negative test id", R"({"qv_test_id":-4})", false, 1, {-4, 60, 30, 20, 80}, {0}, {0}, nullptr},
        OptionsCase{"wrong types keep the defaults",
                    R"({"qv_test_id":2,"duration":"3","channel_hopping_interval":1.5,"channel_width_mhz":null,)"
                    R"("channels":6,"frequencies":{"a":1}})",
                    false, 0, {2, 60, 30, 20, 80}, {0}, {0}, nullptr},
        OptionsCase{"elements that are no channel stay empty", R"({"qv_test_id":2,"channels":["6",0,15,11,-3,36]})",
                    false, 0, {2, 60, 30, 20, 80}, {0, 0, 0, 11, 0, 36}, {0}, nullptr},
        OptionsCase{"more than 128 channels", R"({"qv_test_id":2,"channels":)" + manyChannels(200) + "}", false, 0,
                    {2, 60, 30, 20, 80}, {1, 2, 3}, {0}, nullptr},
        OptionsCase{"6 GHz without band 4", R"({"qv_test_id":2,"channels":[17,6],"frequencies":[5955,5945,2412]})",
                    false, 0, {2, 60, 30, 20, 80}, {0, 6}, {0, 5945, 2412}, nullptr},
        OptionsCase{"6 GHz with band 4", R"({"qv_test_id":2,"channels":[17,6],"frequencies":[5955,5945]})", true, 0,
                    {2, 60, 30, 20, 80}, {17, 6}, {5955, 5945}, nullptr},
        OptionsCase{"frequencies alone", R"({"qv_test_id":2,"frequencies":[2412]})", false, 0, {2, 60, 30, 20, 80},
                    {0}, {2412}, nullptr},
        OptionsCase{"the largest duration", R"({"qv_test_id":2,"duration":2147483647})", false, 0,
                    {2, INT_MAX, 30, 20, INT_MAX}, {0}, {0}, nullptr},
        OptionsCase{"a duration past 32 bits", R"({"qv_test_id":2,"duration":9000000000,"channel_width_mhz":-9000000000})",
                    false, 1, {2, INT_MAX, 30, INT_MIN, INT_MAX}, {0}, {0}, nullptr},
        OptionsCase{"a negative duration", R"({"qv_test_id":2,"duration":-5,"channel_hopping_interval":0})", false, 1,
                    {2, -5, 0, 20, 15}, {0}, {0}, nullptr},
        OptionsCase{"an id past 32 bits keeps its low 32 bits", R"({"qv_test_id":4294967301})", false, 0,
                    {5, 60, 30, 20, 80}, {0}, {0}, nullptr},
        OptionsCase{"cli options that are no text", R"({"qv_test_id":2,"cli_options":5})", false, 1,
                    {2, 60, 30, 20, 80}, {0}, {0}, nullptr},
        OptionsCase{"blank cli options", R"({"qv_test_id":2,"cli_options":"   "})", false, 0, {2, 60, 30, 20, 80},
                    {0}, {0}, ""},
        OptionsCase{"refused cli options", R"({"qv_test_id":2,"cli_options":"-w /tmp/x"})", false, 1,
                    {2, 60, 30, 20, 80}, {0}, {0}, "-w /tmp/x"}));

TEST(CaptureOptions, TheSixGigahertzQuestionIsAskedOncePerArray) {
    static int asked = 0;
    asked = 0;
    auto counting = [](uint8_t* flag) {
        ++asked;
        *flag = 0;
        return 0;
    };
    Options options;
    json_t* root = json_loads(R"({"qv_test_id":1,"channels":[1,2,3],"frequencies":[2412,2417]})", 0, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(getCaptureOptionsOf(options.o, root, counting), 0);
    json_decref(root);
    EXPECT_EQ(asked, 2);
    // A failed question counts as no 6 GHz support.
    Options failed;
    root = json_loads(R"({"qv_test_id":1,"channels":[17,1]})", 0, nullptr);
    EXPECT_EQ(getCaptureOptionsOf(failed.o, root, failing6GHz), 0);
    json_decref(root);
    EXPECT_EQ(failed.o->channels[0], 0);
    EXPECT_EQ(failed.o->channels[1], 1);
}

TEST(CaptureOptions, TextsThatAreNoObjectAreInvalid) {
    for (const char* text : {"", "not json", "[1,2]", "7"}) {
        Options options;
        EXPECT_EQ(getCaptureOptions(options.o, text), 1) << text;
        EXPECT_EQ(options.o->testId, -1) << text;
        EXPECT_EQ(options.o->timeout, 80) << text;
    }
}

// ---- "cli_options".

struct CliCase {
    const char* text;
    bool accepted;
    std::vector<std::string> words;
};

std::ostream& operator<<(std::ostream& out, const CliCase& c) { return out << c.text; }

class CliOptions : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliOptions, WordsAreTakenOrTheTextIsRefused) {
    std::vector<std::string> words;
    EXPECT_EQ(captureOptionsAccepted(GetParam().text, &words), GetParam().accepted);
    if (GetParam().accepted) {
        EXPECT_EQ(words, GetParam().words);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CliOptions,
    ::testing::Values(
        CliCase{"", true, {}}, CliCase{"port 53", true, {"port", "53"}},
        CliCase{" -n\t-vvv  udp and port 4000 ", true, {"-n", "-vvv", "udp", "and", "port", "4000"}},
        CliCase{"-s0 -c 10 -e", true, {"-s0", "-c", "10", "-e"}},
        // A value glued to an option that takes one is not read as options.
        CliCase{"-s0w", true, {"-s0w"}}, CliCase{"-E des:key", true, {"-E", "des:key"}},
        CliCase{"tcp[13] & 2 != 0", true, {"tcp[13]", "&", "2", "!=", "0"}},
        CliCase{"host a and (port 1 or port 2)", true, {"host", "a", "and", "(port", "1", "or", "port", "2)"}},
        CliCase{"len > 100 | x < 3", true, {"len", ">", "100", "|", "x", "<", "3"}},
        CliCase{"--number --immediate-mode", true, {"--number", "--immediate-mode"}},
        CliCase{"--", true, {"--"}},
        // Options the capture decides itself.
        CliCase{"-w /tmp/x", false, {}}, CliCase{"-W 2", false, {}}, CliCase{"-G 1", false, {}},
        CliCase{"-C 1", false, {}}, CliCase{"-r f", false, {}}, CliCase{"-F f", false, {}},
        CliCase{"-V f", false, {}}, CliCase{"-i eth0", false, {}}, CliCase{"-z /bin/sh", false, {}},
        CliCase{"-Z root", false, {}}, CliCase{"-nw x", false, {}}, CliCase{"-ni eth0", false, {}},
        CliCase{"-wfile", false, {}}, CliCase{"--interface=eth0", false, {}}, CliCase{"--inter eth0", false, {}},
        CliCase{"--relinquish-privileges=root", false, {}}, CliCase{"--rel root", false, {}},
        // What a shell would act on.
        CliCase{"port 53; reboot", false, {}}, CliCase{"$(reboot)", false, {}}, CliCase{"`id`", false, {}},
        CliCase{"'port 53'", false, {}}, CliCase{"\"port\"", false, {}}, CliCase{"port\n53", false, {}},
        CliCase{"port\\ 53", false, {}}, CliCase{"port\r53", false, {}}));

// ---- Command lines.

struct LineCase {
    const char* name;
    const char* interfaceName;
    const char* cli;
    int result;
    const char* monitor;
    const char* capture;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

class CaptureLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CaptureLines, EveryValueIsQuoted) {
    const LineCase& c = GetParam();
    Options options;
    initializeCaptureOptions(options.o);
    options.o->duration = 3;
    options.o->timeout = 23;
    std::strcpy(options.o->captureFileName, "/var/log/quorvia/capture_1700000000123.txt");
    options.o->cliOptions = c.cli != nullptr ? strdup(c.cli) : nullptr;
    std::string monitor = "before", capture = "before";
    EXPECT_EQ(setTcpdumpCommand(&monitor, &capture, c.interfaceName, options.o), c.result);
    EXPECT_EQ(monitor, c.monitor);
    EXPECT_EQ(capture, c.capture);
}

const char* longOptions() {
    static std::string text;
    text.clear();
    for (int i = 0; i < 120; ++i) text += "port ";
    return text.c_str();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CaptureLines,
    ::testing::Values(
        LineCase{"options", "wlan0", "udp  port 53", 0,
                 "timeout -s 9 -k 5 23 iw dev 'wlan0' set type monitor 2>&1 && timeout -s 9 -k 5 23 ifconfig 'wlan0' "
                 "up 2>&1",
                 "timeout -s 9 -k 5 23 tcpdump -i 'wlan0' -W 1 -G 3 -l 'udp' 'port' '53' -w - | base64 -w 8192 > "
                 "'/var/log/quorvia/capture_1700000000123.txt'"},
        LineCase{"no options", "wlan0", nullptr, 0,
                 "timeout -s 9 -k 5 23 iw dev 'wlan0' set type monitor 2>&1 && timeout -s 9 -k 5 23 ifconfig 'wlan0' "
                 "up 2>&1",
                 "timeout -s 9 -k 5 23 tcpdump -i 'wlan0' -W 1 -G 3 -l  -w - | base64 -w 8192 > "
                 "'/var/log/quorvia/capture_1700000000123.txt'"},
        LineCase{"no interface", "", nullptr, -1, "before", "before"},
        LineCase{"an interface name that is no name", "-wlan0", nullptr, -1, "before", "before"},
        LineCase{"refused options", "wlan0", "-i eth0", -1, "before", "before"},
        LineCase{"options that make the line too long", "wlan0", longOptions(), -1,
                 "timeout -s 9 -k 5 23 iw dev 'wlan0' set type monitor 2>&1 && timeout -s 9 -k 5 23 ifconfig 'wlan0' "
                 "up 2>&1",
                 "before"}));

// What runs: the same programs and words as the line, each word one argument.
TEST(CaptureLines, ThePipelineRunsTheLinesProgramsWithTheirWords) {
    Options options;
    initializeCaptureOptions(options.o);
    options.o->duration = 3;
    options.o->timeout = 23;
    options.o->cliOptions = strdup("udp  port 53");
    std::string monitor, capture;
    CapturePipeline pipeline;
    ASSERT_EQ(setTcpdumpCommand(&monitor, &capture, "wlan0", options.o, &pipeline), 0);
    EXPECT_EQ(pipeline.producer, (std::vector<std::string>{"timeout", "-s", "9", "-k", "5", "23", "tcpdump", "-i",
                                                           "wlan0", "-W", "1", "-G", "3", "-l", "udp", "port", "53",
                                                           "-w", "-"}));
    EXPECT_EQ(pipeline.consumer, (std::vector<std::string>{"base64", "-w", "8192"}));
}

// ---- Capture files an earlier run left.

struct LeftoverCase {
    const char* file;
    bool removed;
};

std::ostream& operator<<(std::ostream& out, const LeftoverCase& c) { return out << c.file; }

class LeftoverCaptureFiles : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverCaptureFiles, OnlyCaptureFilesGo) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.path() + "/" + GetParam().file;
    { std::ofstream(path) << "QUJD\n"; }
    std::string prefix = dir.path() + "/capture";
    EXPECT_EQ(removeLeftoverCaptureFiles(prefix.c_str()), GetParam().removed ? 1 : 0);
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(Names, LeftoverCaptureFiles,
                         ::testing::Values(LeftoverCase{"capture_1700000000123.txt", true},
                                           LeftoverCase{"capture_1.txt", true},
                                           LeftoverCase{"capture_.txt", false},
                                           LeftoverCase{"capture_12a.txt", false},
                                           LeftoverCase{"capture_12.txt.temp", false},
                                           LeftoverCase{"capture_12.TXT", false},
                                           LeftoverCase{"capturex_12.txt", false},
                                           LeftoverCase{"quorvia-agent.log", false}));

TEST(LeftoverCaptureFiles, AMissingDirectoryRemovesNothing) {
    EXPECT_EQ(removeLeftoverCaptureFiles("/nonexistent-qvagent-directory/capture"), 0);
}

// ---- Tool output.

struct PhyCase {
    const char* name;
    const char* info;
    bool monitor;
};

std::ostream& operator<<(std::ostream& out, const PhyCase& c) { return out << c.name; }

class PhyInfo : public ::testing::TestWithParam<PhyCase> {};

TEST_P(PhyInfo, MonitorCountsOnlyAmongTheInterfaceModes) {
    EXPECT_EQ(phyInfoSupportsMonitor(GetParam().info), GetParam().monitor);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PhyInfo,
    ::testing::Values(
        PhyCase{"monitor listed",
                "Wiphy phy0\n\tSupported interface modes:\n\t\t * IBSS\n\t\t * managed\n\t\t * AP\n\t\t * monitor\n"
                "\tBand 1:\n\t\tCapabilities: 0x1862\n",
                true},
        PhyCase{"monitor missing",
                "Wiphy phy0\n\tSupported interface modes:\n\t\t * IBSS\n\t\t * managed\n\tBand 1:\n", false},
        PhyCase{"monitor only in another section",
                "Wiphy phy0\n\tSupported interface modes:\n\t\t * managed\n\tBand 1:\n\tsoftware interface modes "
                "(can always be added):\n\t\t * monitor\n",
                false},
        PhyCase{"monitor before the section", "\t\t * monitor\n\tSupported interface modes:\n\t\t * managed\n", false},
        PhyCase{"no section", "Wiphy phy0\n", false}, PhyCase{"nothing", "", false},
        PhyCase{"section to the end", "\tSupported interface modes:\n\t\t * managed\n\t\t * monitor", true}));

// ---- Results.

struct MessageCase {
    const char* name;
    const char* value;
    int64_t dataLength;
    int code;
    const char* message;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const MessageCase& c) { return out << c.name; }

class ResultForms : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ResultForms, TheThreeFormsOfAResult) {
    const MessageCase& c = GetParam();
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 1700000000123ULL, c.value, c.dataLength, c.code, c.message), 0);
    std::vector<std::string> sent = takeQueuedMessages(buffer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.text);
    sharedBufferDestroy(buffer);
}

#define HEAD R"({"command":1311,"test_type":10,"qv_test_id":7,"agent_id":42,"timestamp":1700000000123,)"

INSTANTIATE_TEST_SUITE_P(
    Forms, ResultForms,
    ::testing::Values(
        MessageCase{"metadata", "", 5000000000LL, 1000, "",
                    HEAD R"("value":{"metadata":{"data_length":5000000000}},"lost":0})"},
        MessageCase{"metadata of nothing", "", 0, 1000, "", HEAD R"("value":{"metadata":{"data_length":0}},"lost":0})"},
        MessageCase{"data", "1MOyoQIABAAAAAAAAAAAAP//AAA=", -1, 1000, "",
                    HEAD R"("value":"1MOyoQIABAAAAAAAAAAAAP//AAA=","lost":0})"},
        MessageCase{"info", "", -1, 1070, "INFO: Capturing in channel 1 (2412 MHz), width: 20 MHz",
                    HEAD R"("value":"","error_code":1070,"error_message":"INFO: Capturing in channel 1 (2412 MHz), )"
                         R"(width: 20 MHz","lost":0})"},
        MessageCase{"escaped error", "", -1, 1094, "iw: \"wlan0\"\tfailed\\\n",
                    HEAD R"("value":"","error_code":1094,"error_message":"iw: \"wlan0\"\tfailed\\\n","lost":0})"},
        MessageCase{"no message", "", -1, 1093, nullptr,
                    HEAD R"("value":"","error_code":1093,"error_message":"","lost":0})"}));

TEST(ResultForms, AMessageTooLongForAFrameIsNotQueued) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    std::string value(40000, 'A');
    EXPECT_EQ(sendTcpdumpResultCommand(buffer, 7, 42, 1, value.c_str(), -1, 1000, ""), 1);
    EXPECT_TRUE(takeQueuedMessages(buffer).empty());
    sharedBufferDestroy(buffer);
}

// ---- The upload.

struct Upload : ::testing::Test {
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    TempDir dir;
    Options options;
    uint64_t since = getEpoch();

    void SetUp() override {
        ASSERT_NE(state, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_TRUE(dir.ok());
        initializeCaptureOptions(options.o);
        options.o->testId = 9;
        std::snprintf(options.o->captureFileName, sizeof options.o->captureFileName, "%s",
                      dir.file("capture_1.txt").c_str());
    }
    void TearDown() override {
        sharedBufferDestroy(output);
        globalThreadStateDestroy(state);
    }
    std::string file() const { return options.o->captureFileName; }
    // The capture file's own descriptor, as the capture thread keeps it (closed at the end).
    int own() {
        int fd = open(options.o->captureFileName, O_RDWR | O_CLOEXEC);
        if (fd >= 0) opened.push_back(fd);
        return fd;
    }
    std::vector<int> opened;
    ~Upload() override {
        for (int fd : opened) close(fd);
    }
    std::string head() const { return R"({"command":1311,"test_type":10,"qv_test_id":9,"agent_id":42,"timestamp":T,)"; }
};

TEST_F(Upload, EveryLineGoesOutAfterTheMetadataAndTheFileIsRemoved) {
    std::string lines[] = {std::string(8192, 'A'), std::string(8192, 'B'), "CCCC=="};
    dir.write("capture_1.txt", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, own()), 0);
    std::vector<std::string> sent = takeMessagesSince(output, since);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], head() + R"("value":{"metadata":{"data_length":16393}},"lost":0})");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i + 1], head() + "\"value\":\"" + lines[i] + "\",\"lost\":0}");
    EXPECT_FALSE(fileExists(file().c_str()));
}

// The name is swapped while the capture runs (the directory may be open to others): for
// a link to another file, or for a pipe. The capture's own content goes out, nothing is
// read from what stands at the name, nothing waits for it, and it is left in place.
TEST_F(Upload, ReadsItsOwnFileWhateverNowStandsAtTheName) {
    for (const char* swap : {"link", "pipe", "nothing"}) {
        dir.write("capture_1.txt", "AAAA\nBBBB\n");
        int fd = own();
        ASSERT_GE(fd, 0);
        std::string sentinel = dir.write("sentinel", "SECRET\n");
        ASSERT_EQ(unlink(file().c_str()), 0);
        if (std::string(swap) == "link") {
            ASSERT_EQ(link(sentinel.c_str(), file().c_str()), 0);
        } else if (std::string(swap) == "pipe") {
            ASSERT_EQ(mkfifo(file().c_str(), 0666), 0);
        }
        EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, fd), 0) << swap;
        std::vector<std::string> sent = takeMessagesSince(output, since);
        ASSERT_EQ(sent.size(), 3u) << swap;
        EXPECT_EQ(sent[0], head() + R"("value":{"metadata":{"data_length":10}},"lost":0})") << swap;
        EXPECT_EQ(sent[1], head() + R"("value":"AAAA","lost":0})") << swap;
        EXPECT_EQ(sent[2], head() + R"("value":"BBBB","lost":0})") << swap;
        struct stat st {};
        EXPECT_EQ(lstat(file().c_str(), &st) == 0, std::string(swap) != "nothing") << swap;
        char kept[16] = "";
        int in = open(sentinel.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        EXPECT_EQ(read(in, kept, sizeof kept - 1), 7);
        close(in);
        EXPECT_STREQ(kept, "SECRET\n");
        unlink(file().c_str());
        unlink(sentinel.c_str());
    }
}

TEST_F(Upload, AnEmptyFileIsReportedAsNothingToUpload) {
    dir.write("capture_1.txt", "");
    EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, own()), 0);
    std::vector<std::string> sent = takeMessagesSince(output, since);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], head() + R"("value":{"metadata":{"data_length":0}},"lost":0})");
    EXPECT_EQ(sent[1], head() + R"("value":"","error_code":1070,"error_message":"INFO: capture file size is 0 bytes )"
                                R"x((nothing to upload). Check the tcpdump command syntax ('Optional cli parameters')",)x"
                                R"("lost":0})");
    EXPECT_FALSE(fileExists(file().c_str()));
}

TEST_F(Upload, NoFileIsAnError) {
    EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, -1), -1);
    std::vector<std::string> sent = takeMessagesSince(output, since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], head() + R"("value":"","error_code":1099,"error_message":"ERROR: capture file doesn't exit )"
                                R"x((nothing to upload). Check the tcpdump command syntax ('Optional cli parameters')",)x"
                                R"("lost":0})");
}

TEST_F(Upload, AStoppingAgentSendsNothingAndTheFileGoes) {
    dir.write("capture_1.txt", "AAAA\nBBBB\n");
    ASSERT_EQ(setAgentStopping(state), 0);
    EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, own()), 0);
    EXPECT_TRUE(takeQueuedMessages(output).empty());
    EXPECT_FALSE(fileExists(file().c_str()));
}

TEST_F(Upload, AStopDuringTheUploadEndsItAtTheNextLookAtTheState) {
    // The lines are paced, so the whole file takes 20 s: a stop that comes late on a busy
    // machine still lands well before the end, and an upload that ignores it sends all.
    constexpr size_t LINES = 1000;
    std::string text;
    for (size_t i = 0; i < LINES; ++i) text += "line" + std::to_string(i) + "\n";
    dir.write("capture_1.txt", text);
    std::atomic<bool> done{false};
    // Stops the agent once a few lines have gone out.
    std::thread stopper([&] {
        while (!done) {
            pthread_mutex_lock(&output->mutex);
            int queued = output->count;
            pthread_mutex_unlock(&output->mutex);
            if (queued >= 4) {
                setAgentStopping(state);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(uploadCaptureFile(options.o, 42, output, state, own()), 0);
    done = true;
    stopper.join();
    std::vector<std::string> sent = takeQueuedMessages(output);
    ASSERT_GE(sent.size(), 2u);
    size_t lines = sent.size() - 1;
    // The state is read after the first line and after every 50th from then on.
    EXPECT_EQ(lines % 50, 1u) << lines;
    EXPECT_LT(lines, LINES);
    EXPECT_FALSE(fileExists(file().c_str()));
}

}  // namespace
