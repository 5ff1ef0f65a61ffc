#include "core/system_command.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "output_messages.h"
#include "process_table.h"
#include "temp_dir.h"

namespace {

constexpr int AGENT = 7;
// SIGTERM to SIGKILL for the commands the tests end.
constexpr int KILL_GRACE_MS = 300;

// Processes of the process group `group` that have not ended.
int liveGroupMembers(pid_t group) {
    int count = 0;
    forEachProcess([&](const std::filesystem::path& folder) {
        ProcessStat stat = processStat(folder);
        if (stat.group == group && stat.state != 0 && stat.state != 'Z') ++count;
    });
    return count;
}

std::string outputLine(const std::string& inside) {
    return "{\"command\":1313,\"agent_id\":7,\"timestamp\":T,\"command_output\":\"" + inside + "\"}";
}

std::string stateLine(int state) {
    return "{\"command\":1313,\"command_state\":" + std::to_string(state) + ",\"agent_id\":7,\"timestamp\":T}";
}

std::string endLine(int code, int aux, const std::string& text) {
    return "{\"command\":1313,\"command_state\":301,\"error_code\":" + std::to_string(code) +
           ",\"error_code_aux\":" + std::to_string(aux) + ",\"error_message\":\"" + text +
           "\",\"agent_id\":7,\"timestamp\":T}";
}

// The "command_output" of every output message, decoded.
std::vector<std::string> outputsOf(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const std::string& message : messages) {
        json_t* root = json_loads(message.c_str(), 0, nullptr);
        json_t* output = json_object_get(root, "command_output");
        if (json_is_string(output)) lines.emplace_back(json_string_value(output), json_string_length(output));
        json_decref(root);
    }
    return lines;
}

class SystemCommandFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        state = globalThreadStateInit();
        output = sharedBufferInit();
        ASSERT_TRUE(state != nullptr && output != nullptr);
        since = getEpoch();
        // A wrapper as the device has it: runs its one argument through the shell and
        // records what it was given.
        wrapper = dir.write("wrapper.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + dir.file("argument") +
                                              "\"\necho $$ > \"" + dir.file("group") + "\"\nexec /bin/sh -c \"$1\"\n");
        chmod(wrapper.c_str(), 0755);
    }
    void TearDown() override {
        sharedBufferDestroy(output);
        globalThreadStateDestroy(state);
    }

    std::vector<std::string> messages() { return takeMessagesSince(output, since); }

    // Runs `command` through the fake wrapper the way the second wrapper is run.
    int run(const std::string& command, int timeout = 10) {
        std::vector<std::string> argv = {wrapper, command};
        return runSystemCommand(&code, &aux, argv, command.c_str(), AGENT, timeout, output, state, KILL_GRACE_MS);
    }

    // Serves a whole command text with the given wrappers.
    void serve(const std::string& text, const SystemCommandWrappers& wrappers) {
        ASSERT_EQ(setGlobalAgentUID(state, AGENT), 0);
        ASSERT_EQ(incrementThreadCount(state), 0);
        SystemCommandThreadData* data = systemCommandThreadDataInit(output, text.c_str(), state);
        ASSERT_NE(data, nullptr);
        serveSystemCommand(data, wrappers, KILL_GRACE_MS);
        EXPECT_EQ(getGlobalThreadCount(state), 0);
    }

    TempDir dir;
    GlobalThreadState* state = nullptr;
    SharedBuffer* output = nullptr;
    uint64_t since = 0;
    std::string wrapper;
    int code = SYSTEM_COMMAND_OK;
    int aux = 0;
};

// ---- Options.

struct OptionsCase {
    const char* name;
    const char* text;
    int result;
    const char* command;  // null: absent
    int timeout;
};

const OptionsCase OPTIONS_CASES[] = {
    {"default_timeout", "{\"system_command\":\" uptime \"}", 0, "uptime", 120},
    {"timeout", "{\"system_command\":\"ls\",\"timeout\":5}", 0, "ls", 5},
    {"zero_timeout_is_default", "{\"system_command\":\"ls\",\"timeout\":0}", 0, "ls", 120},
    {"negative_timeout_is_default", "{\"system_command\":\"ls\",\"timeout\":-3}", 0, "ls", 120},
    {"huge_timeout_is_bounded", "{\"system_command\":\"ls\",\"timeout\":99999999999}", 0, "ls", 2147483647},
    {"text_timeout", "{\"system_command\":\"ls\",\"timeout\":\"5\"}", 1, "ls", 120},
    {"empty_command", "{\"system_command\":\"   \",\"timeout\":3}", 0, nullptr, 3},
    {"absent_command", "{\"timeout\":3}", 0, nullptr, 3},
    {"command_not_text", "{\"system_command\":5}", 1, nullptr, 120},
    {"not_json", "{\"system_command\":", 1, nullptr, 120},
    {"not_object", "[1,2]", 1, nullptr, 120},
};

class SystemCommandOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(SystemCommandOptionsTest, ReadsCommandAndTimeout) {
    const OptionsCase& c = GetParam();
    SystemCommandOptions options = {nullptr, SYSTEM_COMMAND_DEFAULT_TIMEOUT};
    EXPECT_EQ(getSystemCommandOptions(&options, c.text), c.result);
    if (c.command == nullptr) {
        EXPECT_EQ(options.command, nullptr);
    } else {
        ASSERT_NE(options.command, nullptr);
        EXPECT_STREQ(options.command, c.command);
    }
    EXPECT_EQ(options.timeout, c.timeout);
    systemCommandOptionsFree(&options);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemCommandOptionsTest, ::testing::ValuesIn(OPTIONS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Wrappers.

TEST(SystemCommandWrappers, FirstWrapperChangesDirectoryAndTakesTheCommandAsOneArgument) {
    TempDir dir;
    std::string first = dir.write("first.sh", "");
    std::string second = dir.write("second", "");
    const char* command = "echo \"$(id)\" `id`; ls 'x' \\ ";
    std::vector<std::string> argv;
    std::string shown;

    ASSERT_TRUE(buildSystemCommand(&argv, &shown, command, {first.c_str(), second.c_str(), "/usr/local/quorvia/"}));
    EXPECT_EQ(argv, (std::vector<std::string>{first, std::string("cd /usr/local/quorvia/ && ") + command}));
    EXPECT_EQ(shown, first + " \"cd \"/usr/local/quorvia/\" && " + command + "\" 2>&1");

    std::string absent = dir.file("absent");
    ASSERT_TRUE(buildSystemCommand(&argv, &shown, command, {absent.c_str(), second.c_str(), "/usr/local/quorvia/"}));
    EXPECT_EQ(argv, (std::vector<std::string>{second, command}));
    EXPECT_EQ(shown, second + " \"" + command + "\" 2>&1");

    EXPECT_FALSE(buildSystemCommand(&argv, &shown, command, {absent.c_str(), absent.c_str(), "/"}));
}

// ---- Messages.

TEST_F(SystemCommandFixture, MessagesAreTheSpecifiedJsonByteForByte) {
    ASSERT_EQ(sendSystemCommandState(output, AGENT, 201, 600, 0), 0);
    ASSERT_EQ(sendSystemCommandOutput(output, AGENT, "say \"hi\" \\ now"), 0);
    ASSERT_EQ(sendSystemCommandOutput(output, AGENT, std::string("esc\x1b bell\x07 nul\0end", 18)), 0);
    ASSERT_EQ(sendSystemCommandState(output, AGENT, 301, 699, 2), 0);
    ASSERT_EQ(sendSystemCommandState(output, AGENT, 301, 692, 0), 0);
    ASSERT_EQ(sendSystemCommandState(output, AGENT, 301, 600, 0), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              stateLine(201),
                              outputLine("say \\\"hi\\\" \\\\ now"),
                              outputLine("esc\\u001B bell\\u0007 nul\\u0000end"),
                              endLine(699, 2, "nonzero exit"),
                              endLine(692, 0, "command time out"),
                              stateLine(301),
                          }));
}

TEST_F(SystemCommandFixture, ALineTooLongForOneMessageGoesOutInPiecesThatFit) {
    // Quotes double when escaped, and the multi-byte characters must not be cut.
    std::string line;
    for (int i = 0; i < 12000; ++i) line += i % 3 == 0 ? "\"" : (i % 3 == 1 ? "\xc3\xa9" : "\x01");
    ASSERT_EQ(sendSystemCommandOutput(output, AGENT, line), 0);
    std::vector<std::string> sent = takeQueuedMessages(output);
    ASSERT_GE(sent.size(), 2u);
    std::string joined;
    for (const std::string& message : sent) {
        EXPECT_LE(message.size(), static_cast<size_t>(MESSAGE_LENGTH_MAX));
        std::vector<std::string> piece = outputsOf({message});
        ASSERT_EQ(piece.size(), 1u) << "not valid JSON: " << message.substr(0, 200);
        joined += piece[0];
    }
    EXPECT_EQ(joined, line);
}

// ---- Running a command.

TEST_F(SystemCommandFixture, OutputLinesAreSentAsTheyComeWithoutHiddenAndEmptyLines) {
    EXPECT_EQ(run("echo hi; printf 'a\\tb\\r\\n\\n{.}kept back\\nlast\\n'; echo err >&2"), 0);
    EXPECT_EQ(code, SYSTEM_COMMAND_OK);
    EXPECT_EQ(outputsOf(takeQueuedMessages(output)), (std::vector<std::string>{"hi", "a b", "last", "err"}));
}

TEST_F(SystemCommandFixture, TheWrapperGetsTheCommandByteForByte) {
    const std::string command = "echo \"q\" '$(id)' `true` ; x=1\n echo $x";
    EXPECT_EQ(run(command), 0);
    std::ifstream recorded(dir.file("argument"), std::ios::binary);
    std::string argument((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(argument, command);
    EXPECT_EQ(outputsOf(takeQueuedMessages(output)), (std::vector<std::string>{"q $(id)", "1"}));
}

struct EndingCase {
    const char* name;
    const char* command;
    int timeout;
    int code;
    int aux;
    std::vector<std::string> lines;
};

class SystemCommandEndings : public SystemCommandFixture, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SystemCommandEndings, EndWithTheirCode) {
    const EndingCase& c = GetParam();
    EXPECT_EQ(run(c.command, c.timeout), c.code == SYSTEM_COMMAND_OK ? 0 : 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(aux, c.aux);
    EXPECT_EQ(outputsOf(takeQueuedMessages(output)), c.lines);
    // Nothing of the command's process group is left running (an orphan's zombie waits
    // for whoever adopted it).
    std::ifstream recorded(dir.file("group"));
    pid_t group = 0;
    ASSERT_TRUE(recorded >> group);
    EXPECT_EQ(liveGroupMembers(group), 0);
}

const EndingCase ENDINGS[] = {
    {"exit_status", "echo before; exit 2", 10, SYSTEM_COMMAND_NONZERO_EXIT, 2, {"before"}},
    {"exit_status_above_128", "exit 130", 10, SYSTEM_COMMAND_NONZERO_EXIT, 130, {}},
    {"signal", "kill -9 $$", 10, SYSTEM_COMMAND_ABNORMAL_EXIT, 0, {}},
    {"silence", "sleep 600 & sleep 600", 1, SYSTEM_COMMAND_TIMED_OUT, 0, {"Time out"}},
    {"closed_output_then_silence", "exec >/dev/null 2>&1; sleep 600", 1, SYSTEM_COMMAND_TIMED_OUT, 0, {"Time out"}},
    // 3 s: a loaded machine may take over a second to start the shell and print "up".
    {"term_ignored", "trap '' TERM; echo up; sleep 600", 3, SYSTEM_COMMAND_TIMED_OUT, 0, {"up", "Time out"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SystemCommandEndings, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemCommandFixture, TheAgentsStopEndsTheCommandAsAbnormalExit) {
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    EXPECT_EQ(run("sleep 600", 60), 1);
    EXPECT_EQ(code, SYSTEM_COMMAND_ABNORMAL_EXIT);
}

// ---- The whole request.

TEST_F(SystemCommandFixture, ARequestSendsStartedOutputAndEnded) {
    serve("{\"command\":1113,\"system_command\":\"echo hi\"}", {wrapper.c_str(), "/nonexistent", "/"});
    EXPECT_EQ(messages(), (std::vector<std::string>{stateLine(201), outputLine("hi"), stateLine(301)}));
}

struct RequestCase {
    const char* name;
    const char* text;
    bool wrappers;
    int code;
    const char* message;
};

const RequestCase REQUESTS[] = {
    {"text_timeout", "{\"system_command\":\"echo hi\",\"timeout\":\"5\"}", true, 694, "get options failed"},
    {"no_command", "{\"timeout\":5}", true, 694, "get options failed"},
    {"not_json", "{\"system_command\"", true, 694, "get options failed"},
    {"no_wrapper", "{\"system_command\":\"echo hi\"}", false, 695, "popen failed"},
};

class SystemCommandRequests : public SystemCommandFixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SystemCommandRequests, FailBeforeRunningWithTheirCode) {
    const RequestCase& c = GetParam();
    serve(c.text, {c.wrappers ? wrapper.c_str() : "/nonexistent", "/nonexistent", "/"});
    EXPECT_EQ(messages(), (std::vector<std::string>{stateLine(201), endLine(c.code, 0, c.message)}));
    EXPECT_FALSE(fileExists(dir.file("argument").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemCommandRequests, ::testing::ValuesIn(REQUESTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemCommandFixture, AnUnknownAgentTakesItsIdFromTheCommand) {
    ASSERT_EQ(incrementThreadCount(state), 0);
    SystemCommandThreadData* data =
        systemCommandThreadDataInit(output, "{\"agent_id\":7,\"system_command\":\"true\"}", state);
    ASSERT_NE(data, nullptr);
    serveSystemCommand(data, {wrapper.c_str(), "/nonexistent", "/"}, KILL_GRACE_MS);
    EXPECT_EQ(messages(), (std::vector<std::string>{stateLine(201), stateLine(301)}));
}

}  // namespace
