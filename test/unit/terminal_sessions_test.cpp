#include "core/terminal_sessions.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "communication/wire_protocol.h"
#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "output_messages.h"

namespace {

using namespace std::chrono_literals;

constexpr int AGENT = 9;

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The unescaped "data" of each 1314 of `messages`.
std::vector<std::string> dataOf(const std::vector<std::string>& messages) {
    std::vector<std::string> pieces;
    for (const std::string& message : messages) {
        json_t* root = json_loads(message.c_str(), 0, nullptr);
        const char* data = json_string_value(json_object_get(root, "data"));
        if (data != nullptr) {
            gsize length = 0;
            GBytes* bytes = g_uri_unescape_bytes(data, -1, nullptr, nullptr);
            const void* raw = bytes != nullptr ? g_bytes_get_data(bytes, &length) : nullptr;
            pieces.emplace_back(static_cast<const char*>(raw), length);
            if (bytes != nullptr) g_bytes_unref(bytes);
        }
        json_decref(root);
    }
    return pieces;
}

// ---- Messages.

struct CommandDataCase {
    const char* name;
    const char* text;
    int result;
    const char* data;  // null: none
    uint16_t rows;
    uint16_t cols;
};

const CommandDataCase COMMAND_DATA[] = {
    {"all", "{\"session_id\":1,\"data\":\"ls%0A\",\"rows\":30,\"cols\":100}", 0, "ls%0A", 30, 100},
    {"data_only", "{\"data\":\" pwd%0A \"}", 0, "pwd%0A", 7, 8},
    {"empty_data", "{\"data\":\"\"}", 0, nullptr, 7, 8},
    {"blank_data", "{\"data\":\"   \"}", 0, nullptr, 7, 8},
    {"data_not_text", "{\"data\":5,\"rows\":3}", 0, nullptr, 3, 8},
    {"rows_not_integer", "{\"rows\":\"30\",\"cols\":100}", 0, nullptr, 7, 100},
    {"cols_not_integer", "{\"rows\":30,\"cols\":1.5}", 0, nullptr, 30, 8},
    {"size_out_of_range", "{\"rows\":-4,\"cols\":70000}", 0, nullptr, 0, 65535},
    {"not_json", "data=ls", 1, nullptr, 7, 8},
    {"not_object", "[\"ls\"]", 1, nullptr, 7, 8},
};

class PtyCommandData : public ::testing::TestWithParam<CommandDataCase> {};

TEST_P(PtyCommandData, ReadsDataAndSize) {
    const CommandDataCase& c = GetParam();
    char* data = nullptr;
    uint16_t rows = 7;
    uint16_t cols = 8;
    EXPECT_EQ(getPtyCommandData(&data, &rows, &cols, c.text), c.result);
    if (c.data == nullptr) {
        EXPECT_EQ(data, nullptr);
    } else {
        ASSERT_NE(data, nullptr);
        EXPECT_STREQ(data, c.data);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cols, c.cols);
    std::free(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyCommandData, ::testing::ValuesIn(COMMAND_DATA),
                         [](const auto& info) { return std::string(info.param.name); });

class PtyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        state = globalThreadStateInit();
        output = sharedBufferInit();
        list = ptyListInit();
        ASSERT_TRUE(state && output && list);
        ASSERT_EQ(setGlobalAgentUID(state, AGENT), 0);
        since = getEpoch();
    }
    void TearDown() override {
        ASSERT_EQ(list->head, nullptr);
        ptyListDestroy(list);
        sharedBufferDestroy(output);
        globalThreadStateDestroy(state);
    }

    std::string received() {
        std::string text;
        for (const std::string& piece : dataOf(takeQueuedMessages(output))) text += piece;
        return text;
    }

    GlobalThreadState* state = nullptr;
    SharedBuffer* output = nullptr;
    PtyList* list = nullptr;
    uint64_t since = 0;
};

TEST_F(PtyFixture, OutputIsUriEscapedInOneMessageByteForByte) {
    const char output_[] = "a b\n\"q\"/\xc3\xa9!'()*-._~\x01\0z";
    ASSERT_EQ(sendPtyOutput(output, AGENT, 4611686018427387909ULL, output_, sizeof output_ - 1), 0);
    EXPECT_EQ(takeMessagesSince(output, since),
              std::vector<std::string>{"{\"command\":1314,\"agent_id\":9,\"session_id\":4611686018427387909,"
                                       "\"timestamp\":T,\"data\":\"a%20b%0A%22q%22%2F%C3%A9!'()*-._~%01%00z\"}"});
}

TEST_F(PtyFixture, OutputTooLongForOneMessageGoesOutInPiecesWithoutCutEscapes) {
    std::string block(32767, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 7 == 0 ? 'x' : 0x80 + i % 50);
    ASSERT_EQ(sendPtyOutput(output, AGENT, 3, block.data(), block.size()), 0);
    std::vector<std::string> messages = takeQueuedMessages(output);
    ASSERT_GE(messages.size(), 3u);
    for (const std::string& message : messages) EXPECT_LE(message.size(), static_cast<size_t>(MESSAGE_LENGTH_MAX));
    std::string joined;
    for (const std::string& piece : dataOf(messages)) joined += piece;
    EXPECT_EQ(joined, block);
}

// ---- A session's input.

// One step on one session input, as the router (put) and the session's thread (take:
// what the terminal accepted) make them.
struct InputStep {
    const char* name;
    bool put;            // put `count` keys, else take `count` bytes
    size_t count;
    PtyInputPut result;  // of a put
    size_t waiting;      // bytes waiting afterwards
};

constexpr PtyInputPut QUEUED = PtyInputPut::Queued;
constexpr PtyInputPut FULL = PtyInputPut::Full;
constexpr PtyInputPut STILL_FULL = PtyInputPut::StillFull;

const InputStep INPUT_STEPS[] = {
    {"empty_input_takes_keys", true, 30000, QUEUED, 30000},
    {"fills_to_the_brim", true, PTY_INPUT_SIZE - 30000, QUEUED, PTY_INPUT_SIZE},
    {"full_input_refuses_a_key_first_refusal", true, 1, FULL, PTY_INPUT_SIZE},
    {"refuses_again_within_the_burst", true, 1, STILL_FULL, PTY_INPUT_SIZE},
    {"terminal_takes_part", false, 20000, QUEUED, PTY_INPUT_SIZE - 20000},
    {"keys_that_do_not_fit_whole_are_refused_whole", true, 20001, STILL_FULL, PTY_INPUT_SIZE - 20000},
    {"keys_that_fit_are_queued_round_the_end", true, 20000, QUEUED, PTY_INPUT_SIZE},
    {"refused_while_still_not_drained", true, 10, STILL_FULL, PTY_INPUT_SIZE},
    {"terminal_takes_the_oldest_and_more", false, 60000, QUEUED, PTY_INPUT_SIZE - 60000},
    {"terminal_takes_everything", false, PTY_INPUT_SIZE, QUEUED, 0},
    {"drained_input_takes_keys_again", true, 100, QUEUED, 100},
    {"more_than_the_whole_input_is_a_new_refusal", true, PTY_INPUT_SIZE + 1, FULL, 100},
    {"terminal_takes_the_rest", false, 100, QUEUED, 0},
    {"nothing_to_take_from_empty_input", false, 5, QUEUED, 0},
};

TEST(PtyInputRows, FillRefuseAndDrainInOrder) {
    auto input = std::make_unique<PtyInput>();
    *input = {};
    std::deque<char> model;  // what the terminal must still get, oldest first
    unsigned next = 0;
    for (const InputStep& step : INPUT_STEPS) {
        SCOPED_TRACE(step.name);
        if (step.put) {
            std::string keys(step.count, '\0');
            for (char& key : keys) key = static_cast<char>('a' + next++ % 26);
            EXPECT_EQ(ptyInputPut(input.get(), keys.data(), keys.size()), step.result);
            if (step.result == QUEUED) model.insert(model.end(), keys.begin(), keys.end());
        } else {
            // As the terminal takes them: piece by piece from the front, in order.
            std::string taken;
            for (size_t left = step.count; left > 0;) {
                const char* bytes = nullptr;
                size_t piece = std::min(left, ptyInputFront(input.get(), &bytes));
                if (piece == 0) break;
                taken.append(bytes, piece);
                ptyInputTake(input.get(), piece);
                left -= piece;
            }
            size_t expected = std::min(step.count, model.size());
            EXPECT_EQ(taken, std::string(model.begin(), model.begin() + static_cast<long>(expected)));
            model.erase(model.begin(), model.begin() + static_cast<long>(expected));
        }
        EXPECT_EQ(input->length, step.waiting);
        EXPECT_EQ(model.size(), step.waiting);
    }
}

// ---- Writing to a session.

class PtyWrites : public PtyFixture {
protected:
    void SetUp() override {
        PtyFixture::SetUp();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);  // the program's reads never wait
        data = ptyThreadDataInit(output, "{}", 5, list, state);
        ASSERT_NE(data, nullptr);
    }
    void TearDown() override {
        if (data != nullptr) {
            data->node->terminal = master;  // closed with the node
            deletePtyListNode(data);
            std::free(data);
        }
        close(slave);
        PtyFixture::TearDown();
    }

    // What the shell's side can read now.
    std::string typed() {
        std::string text;
        char buffer[256];
        while (waitFor([this] {
            int pending = 0;
            return ioctl(slave, FIONREAD, &pending) == 0 && pending > 0;
        }, 200ms)) {
            ssize_t count = read(slave, buffer, sizeof buffer);
            if (count <= 0) break;
            text.append(buffer, static_cast<size_t>(count));
        }
        return text;
    }

    struct winsize size() {
        struct winsize current = {};
        ioctl(slave, TIOCGWINSZ, &current);
        return current;
    }

    int master = -1;
    int slave = -1;
    PtyThreadData* data = nullptr;
};

TEST_F(PtyWrites, NoSessionsOrAnUnknownIdGiveZero) {
    PtyList* empty = ptyListInit();
    EXPECT_EQ(findAndSendPtyData(empty, 5, "{\"data\":\"ls\"}"), 0);
    ptyListDestroy(empty);
    data->node->terminal = master;
    EXPECT_EQ(findAndSendPtyData(list, 6, "{\"data\":\"ls\"}"), 0);
}

TEST_F(PtyWrites, ASessionWhoseShellIsNotReadyRefusesWithMinusOne) {
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"ls\"}"), -1);
}

TEST_F(PtyWrites, DataIsUnescapedIntoTheTerminalAndBothSizesResizeIt) {
    data->node->terminal = master;
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"echo%20%22%24(id)%22%3B%0A\"}"), 1);
    EXPECT_EQ(writePtyInput(data->node, master), 0);  // the session's thread types them
    EXPECT_EQ(typed(), "echo \"$(id)\";\n");

    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"rows\":50,\"cols\":100}"), 1);
    EXPECT_EQ(size().ws_row, 50);
    EXPECT_EQ(size().ws_col, 100);
    // One size alone changes nothing, and is still the session's message.
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"rows\":20,\"cols\":0}"), 1);
    EXPECT_EQ(size().ws_row, 50);
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"session_id\":5}"), 1);
    EXPECT_EQ(typed(), "");
}

TEST_F(PtyWrites, BadMessagesFailWithoutTyping) {
    data->node->terminal = master;
    EXPECT_EQ(findAndSendPtyData(list, 5, "not json"), -1);
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"%zz\"}"), -1);
    EXPECT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"a%00b\"}"), -1);
    EXPECT_EQ(writePtyInput(data->node, master), 0);
    EXPECT_EQ(typed(), "");
}

// `count` keys of letters only (URI escaping leaves them as they are), from `first` on.
std::string letters(size_t count, unsigned first) {
    std::string keys(count, 'a');
    for (size_t i = 0; i < count; ++i) keys[i] = static_cast<char>('a' + (first + i) % 26);
    return keys;
}

std::string dataMessage(const std::string& keys) { return "{\"data\":\"" + keys + "\"}"; }

TEST_F(PtyWrites, KeysWaitInTheSessionsInputAndReachAFullTerminalAsItTakesThem) {
    data->node->terminal = master;
    ASSERT_EQ(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK), 0);  // as the session has it
    // A terminal whose program reads nothing: it takes keys until it is full.
    std::string expected;
    const std::string filler = letters(4096, 0);
    for (ssize_t n; (n = write(master, filler.data(), filler.size())) > 0;) expected.append(filler, 0, n);
    ASSERT_EQ(errno, EAGAIN);

    // Three messages fill the input, the rest are refused; each is handled at once.
    constexpr size_t MESSAGE_KEYS = 20000;
    for (unsigned i = 0; i < 5; ++i) {
        std::string keys = letters(MESSAGE_KEYS, i);
        EXPECT_EQ(findAndSendPtyData(list, 5, dataMessage(keys).c_str()), 1) << i;
        if (i < 3) expected += keys;
    }
    EXPECT_EQ(data->node->input.length, 3 * MESSAGE_KEYS);
    EXPECT_EQ(writePtyInput(data->node, master), 0);
    EXPECT_GT(data->node->input.length, 0u) << "a full terminal cannot have taken them all";

    // As the program reads, the session writes what waits, in order.
    std::string got;
    ASSERT_TRUE(waitFor([&] {
        char buffer[8192];
        for (ssize_t n; (n = read(slave, buffer, sizeof buffer)) > 0 && got.size() < expected.size();) {
            got.append(buffer, static_cast<size_t>(n));
            if (n < static_cast<ssize_t>(sizeof buffer)) break;
        }
        EXPECT_EQ(writePtyInput(data->node, master), 0);
        return got.size() >= expected.size() && data->node->input.length == 0;
    })) << got.size() << " of " << expected.size() << ", waiting " << data->node->input.length;
    EXPECT_TRUE(got == expected);
    // Drained: keys are taken again.
    EXPECT_EQ(findAndSendPtyData(list, 5, dataMessage("ls").c_str()), 1);
    EXPECT_EQ(data->node->input.length, 2u);
}

TEST_F(PtyWrites, TheNewestSessionOfAnIdIsFoundAndEachLeavesTheList) {
    PtyThreadData* second = ptyThreadDataInit(output, "{}", 5, list, state);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->head, second->node);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(deletePtyListNode(second), 0);
    std::free(second);
    EXPECT_EQ(list->head, data->node);
    EXPECT_EQ(list->count, 1);
}

// ---- Whole sessions.

// A session's wait for output (the unit of its idle limit) and its teardown grace.
constexpr std::chrono::milliseconds SESSION_WAIT = 200ms;
constexpr int SESSION_KILL_GRACE_MS = 300;

class PtySessions : public PtyFixture {
protected:
    // Runs a session of `argv` on a thread of its own, counted as the router counts it.
    void open(std::vector<std::string> argv, int idleLimit = 2, const char* opening = "{\"session_id\":5}") {
        ASSERT_EQ(incrementThreadCount(state), 0);
        PtyThreadData* data = ptyThreadDataInit(output, opening, 5, list, state);
        ASSERT_NE(data, nullptr);
        node = data->node;
        PtySessionSettings settings{idleLimit, argv, SESSION_KILL_GRACE_MS, static_cast<int>(SESSION_WAIT.count())};
        session = std::thread([data, settings] { runPtySession(data, settings); });
        ASSERT_TRUE(waitFor([this] { return ended() || terminalReady(); }));
    }
    bool terminalReady() {
        pthread_rwlock_rdlock(&list->lock);
        bool ready = false;
        if (list->head != nullptr) {
            pthread_rwlock_rdlock(&list->head->lock);  // the node's lock guards its terminal
            ready = list->head->terminal >= 0;
            pthread_rwlock_unlock(&list->head->lock);
        }
        pthread_rwlock_unlock(&list->lock);
        return ready;
    }
    bool ended() { return getGlobalThreadCount(state) == 0; }
    void TearDown() override {
        if (session.joinable()) session.join();
        PtyFixture::TearDown();
    }
    // Reads what the server got until `wanted` is there.
    bool receive(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
        return waitFor([&] {
            text += received();
            return text.find(wanted) != std::string::npos;
        }, limit);
    }

    std::thread session;
    PtyListNode* node = nullptr;
    std::string text;
};

TEST_F(PtySessions, AShellAnswersInAColorTerminalOfTheFirstSize) {
    open({"/bin/sh"});
    ASSERT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"echo%20%24TERM%3B%20stty%20size%0A\"}"), 1);
    EXPECT_TRUE(receive("xterm-color\r\n40 120\r\n")) << text;
    ASSERT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"exit%0A\"}"), 1);
    EXPECT_TRUE(waitFor([this] { return ended(); }));
}

TEST_F(PtySessions, TheOpeningSizeReplacesTheFirstOne) {
    open({"/bin/sh"}, 2, "{\"session_id\":5,\"rows\":30,\"cols\":100}");
    ASSERT_EQ(findAndSendPtyData(list, 5, "{\"data\":\"stty%20size%3B%20exit%0A\"}"), 1);
    EXPECT_TRUE(receive("30 100\r\n")) << text;
    EXPECT_TRUE(waitFor([this] { return ended(); }));
}

TEST_F(PtySessions, AnIdleSessionExpiresAfterItsLimit) {
    auto start = std::chrono::steady_clock::now();
    open({"/bin/sh", "-c", "sleep 600"});
    EXPECT_TRUE(receive("Session expired due to inactivity.\n", 10s)) << text;
    EXPECT_TRUE(waitFor([this] { return ended(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * SESSION_WAIT);
}

TEST_F(PtySessions, AShellThatExitsEndsItsSession) {
    open({"/bin/sh", "-c", "echo bye"}, 100);
    EXPECT_TRUE(receive("bye")) << text;
    EXPECT_TRUE(waitFor([this] { return ended(); }));
}

TEST_F(PtySessions, AProgramThatCannotRunSaysSoAndEnds) {
    open({"/nonexistent/shell"}, 100);
    EXPECT_TRUE(receive("executePty: execlp in child failed. Exiting...")) << text;
    EXPECT_TRUE(waitFor([this] { return ended(); }));
}

TEST_F(PtySessions, ABusyProgramThatReadsNoKeysHoldsUpNeitherTheSenderNorTheStop) {
    open({"/bin/sh", "-c", "while :; do echo tick; sleep 0.05; done"}, 100);
    ASSERT_TRUE(receive("tick")) << text;
    // 300 KB of lines, as a paste arrives in terminal data messages (whole lines: a
    // terminal drops the keys of an overlong line instead of waiting).
    std::string lines;
    for (unsigned i = 0; i < 470; ++i) lines += letters(63, i) + "%0A";
    std::atomic<int> sent{0};
    std::atomic<int> handled{0};
    std::thread sender([&] {
        for (unsigned i = 0; i < 10; ++i) {
            if (findAndSendPtyData(list, 5, dataMessage(lines).c_str()) == 1) ++handled;
            ++sent;
        }
    });
    bool done = waitFor([&] { return sent == 10; }, 10s);
    if (!done) {
        // A sender stuck in the terminal: read the keys as the program would, to let it go.
        int reader = ::open(ptsname(node->terminal), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        char buffer[8192];
        waitFor(
            [&] {
                while (reader >= 0 && read(reader, buffer, sizeof buffer) > 0) {
                }
                return sent == 10;
            },
            60s);
        if (reader >= 0) close(reader);
    }
    sender.join();
    EXPECT_TRUE(done) << "the sender waited for the terminal";
    EXPECT_EQ(handled, 10);
    // The program keeps printing; the stop still ends the session at its next turn (a
    // wait of SESSION_WAIT, then the hang-up), well within the bound.
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    bool stopped = waitFor([this] { return ended(); }, 5s);
    if (!stopped && node->shell > 0) kill(-node->shell, SIGKILL);
    EXPECT_TRUE(stopped) << "the session did not see the stop";
}

TEST_F(PtySessions, AShellIgnoringHangUpIsKilledAtTheAgentsStop) {
    open({"/bin/sh", "-c", "trap '' HUP; echo $$ > /dev/stderr; while :; do sleep 1; done"}, 100);
    ASSERT_TRUE(receive("\r\n")) << text;
    pid_t shell = std::atoi(text.c_str());
    ASSERT_GT(shell, 0);
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    EXPECT_TRUE(waitFor([this] { return ended(); }));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shell)));
}

}  // namespace
