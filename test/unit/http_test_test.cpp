#include "tests/http_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "output_messages.h"
#include "test_list_fixture.h"

namespace {

const std::string WRITE_OUT_ARGUMENT =
    "-w1: %{time_namelookup}\n2: %{time_connect}\n3: %{time_appconnect}\n4: %{time_pretransfer}\n"
    "5: %{time_redirect}\n6: %{time_starttransfer}\n7: %{time_total}\n";
const std::vector<std::string> START = {"curl",
                                        "--user-agent",
                                        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                        "Chrome/103.0.5060.53 Safari/537.36",
                                        "--fail",
                                        "--silent",
                                        "--show-error",
                                        "--output",
                                        "/dev/null",
                                        WRITE_OUT_ARGUMENT};
// What keeps curl to the one URL over HTTP and HTTPS: right after the start.
const std::vector<std::string> GUARDS = {"--globoff", "--proto", "=http,https", "--proto-redir", "=http,https"};
const std::string GUARDS_TEXT = "--globoff --proto =http,https --proto-redir =http,https ";
const long AFTER_GUARDS = static_cast<long>(START.size() + GUARDS.size());
const std::string START_TEXT =
    "curl --user-agent \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.5060.53 Safari/537.36\" --fail --silent --show-error --output /dev/null -w\"1: "
    "%{time_namelookup}\n2: %{time_connect}\n3: %{time_appconnect}\n4: %{time_pretransfer}\n5: "
    "%{time_redirect}\n6: %{time_starttransfer}\n7: %{time_total}\n\" ";

struct Options {
    httpOptions_t* o = static_cast<httpOptions_t*>(std::calloc(1, sizeof(httpOptions_t)));
    ~Options() { freeHTTPOptions(o); }
};

// ---- Options.

struct OptionsCase {
    const char* name;
    std::string command;
    int result;
    // test id, interval, count, sequence, timeout, redirection, insecure, ad hoc
    std::vector<int> numbers;
    const char* target;
    const char* proxy;
    const char* password;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class HTTPOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(HTTPOptions, TakeTheirBoundsAndDefaults) {
    const OptionsCase& c = GetParam();
    Options options;
    httpOptions_t* o = options.o;
    EXPECT_EQ(getHTTPOptions(o, c.command.c_str()), c.result);
    EXPECT_EQ((std::vector<int>{o->testId, o->interval, o->count, o->sequence, o->timeout, o->redirection,
                                o->insecure, o->adHoc}),
              c.numbers);
    auto text = [](const char* t) { return std::string(t != nullptr ? t : "(null)"); };
    EXPECT_EQ(text(o->target), text(c.target));
    EXPECT_EQ(text(o->proxy), text(c.proxy));
    EXPECT_EQ(text(o->authenticationPassword), text(c.password));
}

INSTANTIATE_TEST_SUITE_P(
    Parse, HTTPOptions,
    ::testing::Values(
        OptionsCase{"Defaults", "{}", 0, {1, 5, 0, 0, 5, 0, 1, 0}, nullptr, nullptr, nullptr},
        OptionsCase{"AllGiven",
                    "{\"qv_test_id\":9,\"target\":\" http://a/ \",\"proxy\":\"http://p:3128\",\"interval\":2,"
                    "\"count\":4,\"last_sequence\":6,\"timeout\":3,\"redirection\":true,\"insecure\":false,"
                    "\"ad_hoc\":true,\"authentication_password\":\"pw\"}",
                    0, {9, 2, 4, 7, 3, 1, 0, 1}, "http://a/", "http://p:3128", "pw"},
        OptionsCase{"BelowBounds",
                    "{\"qv_test_id\":-2,\"interval\":0,\"count\":-1,\"last_sequence\":-5,\"timeout\":-1}", 0,
                    {-2, 5, 0, 0, 5, 0, 1, 0}, nullptr, nullptr, nullptr},
        OptionsCase{"WrongTypesKeepDefaults",
                    "{\"interval\":\"2\",\"timeout\":1.5,\"redirection\":1,\"insecure\":\"no\",\"proxy\":7,"
                    "\"target\":7,\"authentication_password\":false}",
                    0, {1, 5, 0, 0, 5, 0, 1, 0}, nullptr, nullptr, nullptr},
        OptionsCase{"EmptyTextsAreAbsent", "{\"target\":\"  \",\"proxy\":\"\"}", 0, {1, 5, 0, 0, 5, 0, 1, 0},
                    nullptr, nullptr, nullptr},
        OptionsCase{"IntervalBeyondADay", "{\"interval\":86401}", 1, {1, 86401, 0, 0, 5, 0, 1, 0}, nullptr,
                    nullptr, nullptr},
        OptionsCase{"TimeoutBeyondAnHour", "{\"timeout\":3601}", 1, {1, 5, 0, 0, 3601, 0, 1, 0}, nullptr, nullptr,
                    nullptr},
        OptionsCase{"HugeNumbers", "{\"qv_test_id\":4294967297,\"count\":4294967297}", 0, {1, 5, 0, 0, 5, 0, 1, 0},
                    nullptr, nullptr, nullptr},
        OptionsCase{"LastSequenceAtTheTop", "{\"last_sequence\":2147483647}", 1, {1, 5, 0, 0, 5, 0, 1, 0}, nullptr,
                    nullptr, nullptr},
        OptionsCase{"NotJson", "{\"target\":", 1, {1, 5, 0, 0, 5, 0, 1, 0}, nullptr, nullptr, nullptr},
        OptionsCase{"NotAnObject", "[1,2]", 1, {1, 5, 0, 0, 5, 0, 1, 0}, nullptr, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// ---- The command.

struct CommandCase {
    const char* name;
    std::string command;
    bool wifiAgent;
    int result;
    std::vector<std::string> argsAfterStart;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class HTTPCommand : public ::testing::TestWithParam<CommandCase> {};

GlobalThreadState* agentState(bool wifiAgent) {
    GlobalThreadState* state = globalThreadStateInit();
    if (state == nullptr) return nullptr;
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "eth0");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;
    if (wifiAgent) {
        std::strcpy(state->interfacesInfo[1].name, "wlan0");
        state->interfacesInfo[1].wireless = 1;
    }
    return state;
}

TEST_P(HTTPCommand, HoldsEachArgumentWhole) {
    const CommandCase& c = GetParam();
    GlobalThreadState* state = agentState(c.wifiAgent);
    ASSERT_NE(state, nullptr);
    Options options;
    getHTTPOptions(options.o, c.command.c_str());
    std::vector<std::string> v{"left over"};
    EXPECT_EQ(setHTTPCommand(&v, options.o, state), c.result);
    if (c.result == 0) {
        ASSERT_GE(v.size(), START.size() + GUARDS.size());
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + static_cast<long>(START.size())), START);
        EXPECT_EQ(std::vector<std::string>(v.begin() + static_cast<long>(START.size()), v.begin() + AFTER_GUARDS),
                  GUARDS);
        EXPECT_EQ(std::vector<std::string>(v.begin() + AFTER_GUARDS, v.end()), c.argsAfterStart);
    } else {
        EXPECT_TRUE(v.empty());
    }
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

const std::string LONG_URL = "http://a/" + std::string(TARGET_LENGTH_MAX - 9, 'x');

INSTANTIATE_TEST_SUITE_P(
    Commands, HTTPCommand,
    ::testing::Values(
        CommandCase{"Defaults", "{\"target\":\"http://10.77.10.2:8080/\"}", false, 0,
                    {"http://10.77.10.2:8080/", "--max-time", "5", "-k"}},
        CommandCase{"RedirectionSecure", "{\"target\":\"http://a/\",\"redirection\":true,\"insecure\":false,\"timeout\":9}",
                    false, 0, {"http://a/", "--max-time", "9", "-L"}},
        CommandCase{"Basic",
                    "{\"target\":\"http://a/\",\"authentication_type\":\"basic\",\"authentication_username\":\"u s\","
                    "\"authentication_password\":\"p:w'd\"}",
                    false, 0, {"-u", "u s:p:w'd", "http://a/", "--max-time", "5", "-k"}},
        CommandCase{"Ntlm",
                    "{\"target\":\"http://a/\",\"authentication_type\":\"ntlm\",\"authentication_username\":\"u\","
                    "\"authentication_password\":\"p\"}",
                    false, 0, {"--ntlm", "-u", "u:p", "http://a/", "--max-time", "5", "-k"}},
        CommandCase{"BasicWithoutPassword",
                    "{\"target\":\"http://a/\",\"authentication_type\":\"basic\",\"authentication_username\":\"u\"}",
                    false, 0, {"http://a/", "--max-time", "5", "-k"}},
        CommandCase{"UnknownAuthentication",
                    "{\"target\":\"http://a/\",\"authentication_type\":\"digest\",\"authentication_username\":\"u\","
                    "\"authentication_password\":\"p\"}",
                    false, 0, {"http://a/", "--max-time", "5", "-k"}},
        CommandCase{"Proxy", "{\"target\":\"http://a/\",\"proxy\":\"http://10.77.1.1:3128\"}", false, 0,
                    {"http://a/", "--max-time", "5", "-k", "--proxy", "http://10.77.1.1:3128"}},
        CommandCase{"WifiAgentTestInterface", "{\"target\":\"http://a/\"}", true, 0,
                    {"http://a/", "--max-time", "5", "-k", "--interface", "eth0"}},
        CommandCase{"WifiAgentWireless", "{\"target\":\"http://a/\",\"interface_type\":\"wireless\"}", true, 0,
                    {"http://a/", "--max-time", "5", "-k", "--interface", "wlan0"}},
        CommandCase{"WifiAgentUnknownType", "{\"target\":\"http://a/\",\"interface_type\":\"fiber\"}", true, 0,
                    {"http://a/", "--max-time", "5", "-k"}},
        CommandCase{"ShellCharactersStayInOneArgument", "{\"target\":\"http://a/'; touch /tmp/x; $(id)'\"}", false,
                    0, {"http://a/'; touch /tmp/x; $(id)'", "--max-time", "5", "-k"}},
        CommandCase{"LongestTarget", "{\"target\":\"" + LONG_URL + "\"}", false, 0,
                    {LONG_URL, "--max-time", "5", "-k"}},
        CommandCase{"TargetTooLong", "{\"target\":\"" + LONG_URL + "y\"}", false, -1, {}},
        CommandCase{"NoTarget", "{}", false, -1, {}},
        CommandCase{"TargetLooksLikeAnOption", "{\"target\":\"-I\"}", false, -1, {}},
        CommandCase{"TargetWithControlCharacter", "{\"target\":\"http://a/\\nb\"}", false, -1, {}},
        CommandCase{"ProxyLooksLikeAnOption", "{\"target\":\"http://a/\",\"proxy\":\"--config=/etc/x\"}", false, -1,
                    {}},
        CommandCase{"BracketsAndBracesStayInTheURL", "{\"target\":\"http://a/{x,y}?[1-5]\"}", false, 0,
                    {"http://a/{x,y}?[1-5]", "--max-time", "5", "-k"}},
        CommandCase{"FileScheme", "{\"target\":\"file:///etc/passwd\"}", false, -1, {}},
        CommandCase{"GopherScheme", "{\"target\":\"gopher://10.77.10.2:8080/_GET\"}", false, -1, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// ---- Targets by their scheme.

struct TargetCase {
    const char* name;
    const char* target;
    int accepted;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class HTTPTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(HTTPTarget, IsAcceptedOnlyForHTTPOrNoScheme) {
    EXPECT_EQ(isHTTPTarget(GetParam().target), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, HTTPTarget,
    ::testing::Values(TargetCase{"Http", "http://a/", 1}, TargetCase{"Https", "https://a:8443/x", 1},
                      TargetCase{"SchemeInAnyCase", "hTTpS://a/", 1}, TargetCase{"NoScheme", "far2.test.lan/x", 1},
                      TargetCase{"HostAndPort", "far2:8080/x?y", 1}, TargetCase{"HostAndPortAlone", "far2:8080", 1},
                      TargetCase{"AddressAndPort", "10.77.10.2:8080", 1},
                      TargetCase{"UserAndPassword", "user:pw@far2/", 1}, TargetCase{"File", "file:///etc/passwd", 0},
                      TargetCase{"FileInCapitals", "FILE:///etc/passwd", 0},
                      TargetCase{"FileOneSlash", "file:/etc/passwd", 0},
                      TargetCase{"FileWithoutSlash", "file:etc/passwd", 0}, TargetCase{"Gopher", "gopher://a/", 0},
                      TargetCase{"Dict", "dict:a:2628/d:x", 0}, TargetCase{"Telnet", "telnet://a:23", 0},
                      TargetCase{"Ftp", "ftp://a/", 0}, TargetCase{"SchemeWithSigns", "a+b.c-1://x", 0},
                      TargetCase{"OptionStaysRefused", "-Ihttp://a/", 0}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(HTTPCommandText, IsTheShellLineWithoutThePassword) {
    GlobalThreadState* state = agentState(false);
    ASSERT_NE(state, nullptr);
    Options plain;
    getHTTPOptions(plain.o, "{\"target\":\"http://a/\"}");
    std::vector<std::string> v;
    ASSERT_EQ(setHTTPCommand(&v, plain.o, state), 0);
    EXPECT_EQ(httpCommandText(v, nullptr), START_TEXT + GUARDS_TEXT + "   'http://a/' --max-time 5  -k  2>&1");

    Options secret;
    getHTTPOptions(secret.o,
                   "{\"target\":\"http://a/\",\"redirection\":true,\"authentication_type\":\"basic\","
                   "\"authentication_username\":\"user\",\"authentication_password\":\"s3cret\","
                   "\"proxy\":\"http://p/\"}");
    ASSERT_EQ(setHTTPCommand(&v, secret.o, state), 0);
    EXPECT_EQ(httpCommandText(v, "s3cret"),
              START_TEXT + GUARDS_TEXT +
                  " -u user:(Not printed) 'http://a/' --max-time 5 -L -k  --proxy http://p/ 2>&1");
    EXPECT_EQ(START_TEXT.size(), 327u);
    EXPECT_EQ(globalThreadStateDestroy(state), 0);
}

// ---- curl's output.

struct OutputCase {
    const char* name;
    std::vector<std::string> lines;
    int status;
    int code;
    const char* message;
    double total;
    int linesRead;  // lines handled before the reading ended
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CurlOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CurlOutput, GivesTheTimesOrTheError) {
    const OutputCase& c = GetParam();
    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE] = "";
    int read = 0;
    for (const std::string& line : c.lines) {
        ++read;
        if (!httpHandleLine(line, times, &code, message)) break;
    }
    httpApplyStatus(c.status, !c.lines.empty(), &code, message);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(message, c.message);
    EXPECT_DOUBLE_EQ(times[6], c.total);
    EXPECT_EQ(read, c.linesRead);
}

const std::vector<std::string> SEVEN = {"1: 0.004", "2: 0.010", "3: 0.000", "4: 0.011",
                                        "5: 0.000", "6: 0.120", "7: 0.121"};

INSTANTIATE_TEST_SUITE_P(
    Lines, CurlOutput,
    ::testing::Values(
        OutputCase{"SevenTimes", SEVEN, 0, 0, "", 0.121, 7},
        OutputCase{"MissingTimeLine", {"1: 0.004", "7: 0.5"}, 0, 0, "", 0.5, 2},
        OutputCase{"CouldNotResolve", {"curl: (6) Could not resolve host: nowhere"}, 6, 6,
                   "Could not resolve host: nowhere", 0, 1},
        OutputCase{"ErrorAfterTimes", {"1: 0.1", "curl: (22) The requested URL returned error: 404", "7: 0.3"}, 22,
                   22, "The requested URL returned error: 404", 0, 2},
        OutputCase{"ShellNotFound", {"sh: 1: curl: not found"}, 127, 97, "HTTP command not found", 0, 1},
        OutputCase{"CannotFork", {"sh: 1: Cannot fork"}, 2, 98, "HTTP command cannot fork", 0, 1},
        OutputCase{"ProgramMissing", {}, 127, 97, "HTTP command not found", 0, 0},
        OutputCase{"NoOutputFailure", {}, 2, 2, "", 0, 0},
        OutputCase{"NoOutputSuccess", {}, 0, 99, "HTTP unknown error", 0, 0},
        OutputCase{"ErrorWithoutCode", {"curl: option --bogus: is unknown"}, 2, 2, "", 0, 1},
        OutputCase{"ErrorWithNothingAfterCode", {"curl: (3)"}, 3, 99, "HTTP unknown error", 0, 1},
        OutputCase{"Garbage", {"\x01\xff garbage"}, 0, 99, "HTTP unknown error", 0, 1},
        OutputCase{"KilledBySignal", {"1: 0.1"}, 137, 99, "HTTP unknown error", 0, 1},
        OutputCase{"NotANumber", {"7: nan", "6: inf"}, 0, 0, "", 0, 2}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(CurlOutputLongMessage, IsCutToTheMessageBuffer) {
    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE] = "";
    EXPECT_FALSE(httpHandleLine("curl: (28) " + std::string(600, 'm'), times, &code, message));
    EXPECT_EQ(code, 28);
    EXPECT_EQ(std::strlen(message), HTTP_MESSAGE_SIZE - 1);
}

// ---- Running a program as curl.

TEST(RunHTTPCommand, ReadsTheProgramsLinesAndStatus) {
    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE] = "left over";
    EXPECT_EQ(runHTTPCommand(times, &code, message,
                             {"/bin/sh", "-c", "printf '1: 0.25\\n7: 0.5\\n'; echo 'curl: (7) Failed to connect' >&2; exit 7"}),
              0);
    EXPECT_EQ(code, 7);
    EXPECT_STREQ(message, "Failed to connect");
    EXPECT_DOUBLE_EQ(times[0], 0.25);
    EXPECT_DOUBLE_EQ(times[6], 0.5);

    code = 0;
    EXPECT_EQ(runHTTPCommand(times, &code, message, {"/nonexistent/curl", "--max-time", "1"}), 0);
    EXPECT_EQ(code, 97);
    EXPECT_STREQ(message, "HTTP command not found");
}

TEST(RunHTTPCommand, AStopEndsTheProgram) {
    double times[HTTP_TIMES] = {};
    int code = 0;
    char message[HTTP_MESSAGE_SIZE] = "";
    uint64_t start = getEpoch();
    EXPECT_EQ(runHTTPCommand(times, &code, message, {"/bin/sleep", "30"}, [] { return true; }), HTTP_RUN_STOPPED);
    EXPECT_LT(getEpoch() - start, 5000u);  // not the 30 s of the program
}

// ---- The 1311 message.

TEST(HTTPResultMessage, CarriesTheTimesOrTheErrorByteForByte) {
    SharedBuffer* buffer = sharedBufferInit();
    ASSERT_NE(buffer, nullptr);
    double times[HTTP_TIMES] = {0.004, 0.01, 0, 0.011, 0, 0.12, 0.121};
    EXPECT_EQ(sendHTTPResultCommand(buffer, 7, 42, 3, times, 1700000000123ULL, 300, ""), 0);
    EXPECT_EQ(sendHTTPResultCommand(buffer, 7, 42, 4, times, 1700000000456ULL, 306, "Could not \"resolve\"\n"), 0);
    EXPECT_EQ(takeQueuedMessages(buffer),
              (std::vector<std::string>{
                  "{\"command\":1311,\"test_type\":3,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":3,"
                  "\"timestamp\":1700000000123,\"lookup\":0.004000,\"connect\":0.010000,\"appconnect\":0.000000,"
                  "\"pretransfer\":0.011000,\"redirect\":0.000000,\"starttrasfer\":0.120000,\"value\":0.121000,"
                  "\"lost\":0}",
                  "{\"command\":1311,\"test_type\":3,\"qv_test_id\":7,\"agent_id\":42,\"sequence_number\":4,"
                  "\"timestamp\":1700000000456,\"lookup\":0.000000,\"connect\":0.000000,\"appconnect\":0.000000,"
                  "\"pretransfer\":0.000000,\"redirect\":0.000000,\"starttrasfer\":0.000000,\"value\":0.000000,"
                  "\"error_code\":306,\"error_message\":\"Could not \\\"resolve\\\"\\n\",\"lost\":0}"}));
    EXPECT_EQ(sharedBufferDestroy(buffer), 0);
}

}  // namespace

// ---- Options changes.


namespace {

using ChangeHandlers = TestListFixture;

TEST_F(ChangeHandlers, HTTPTakesTheChangeableOptionsWithTheirBounds) {
    Options options;
    getHTTPOptions(options.o,
                   "{\"target\":\"http://a/\",\"interval\":3,\"timeout\":4,\"proxy\":\"http://p/\","
                   "\"redirection\":true,\"authentication_type\":\"basic\"}");
    TestStateListNode* node = addNode(
        "{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":3,\"target\":\"http://other/\","
        "\"interval\":-5,\"timeout\":9,\"proxy\":\"\",\"redirection\":false,\"insecure\":false,"
        "\"authentication_type\":7}");
    ASSERT_NE(node, nullptr);
    std::vector<std::string> command;
    int interval = 0;
    EXPECT_EQ(changeHTTPCommand(&command, &interval, options.o, node, state), 0);
    EXPECT_EQ(interval, 5);
    EXPECT_EQ(options.o->timeout, 9);
    EXPECT_EQ(options.o->proxy, nullptr);
    EXPECT_EQ(options.o->authenticationType, nullptr);
    EXPECT_STREQ(options.o->target, "http://a/");
    EXPECT_EQ(options.o->redirection, 1);
    EXPECT_EQ(std::vector<std::string>(command.begin() + AFTER_GUARDS, command.end()),
              (std::vector<std::string>{"http://a/", "--max-time", "9", "-L"}));
}

TEST_F(ChangeHandlers, HTTPKeepsItsValuesWhenANumberIsBeyondItsBound) {
    Options options;
    getHTTPOptions(options.o, "{\"target\":\"http://a/\",\"interval\":3}");
    TestStateListNode* node =
        addNode("{\"command\":1110,\"test_state\":203,\"qv_test_id\":1,\"test_type\":3,\"interval\":86401}");
    ASSERT_NE(node, nullptr);
    std::vector<std::string> command;
    int interval = 0;
    EXPECT_EQ(changeHTTPCommand(&command, &interval, options.o, node, state), 1);
    EXPECT_EQ(interval, 3);
    EXPECT_FALSE(command.empty());
}

}  // namespace
