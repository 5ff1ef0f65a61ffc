#pragma once

// The thread of every running test and the pause machinery its executor shares: the
// pause-all request of an exclusive test, the server's pause and resume, the hopping
// pause and the wait for a test interface that is down.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;
struct TestStateListNode;
struct TestThreadData;

// The thread of one running test, started by the router with the test's TestThreadData
// (tests/test_list.h) after the creator counted it. It runs the executor of the test's
// type, releases a pause-all, removes the test's node and lowers the thread count as
// its last action. Always returns null.
void* executeTest(void* arg);

// A command with "pause_other_tests": true asks every other running test to pause and
// waits (five trials, 5 s apart) until they have. The requesting node itself is never
// waited for. 0 also when some tests never paused (the requesting test runs anyway);
// -1 when a lock, a read or the pause-all write failed, or the list was empty.
// `command` is the parsed test command. The wait between trials runs in slices of at
// most a second and ends as soon as the requesting test is stopped (301) or the agent
// stops; the test then ends with its 301, and its end releases the others.
int pauseOtherTests(TestStateList* list, const json_t* command, TestStateListNode* node,
                    GlobalThreadState* globalThreadState);
// The same with the seconds between trials chosen by the caller (tests use 0).
int pauseOtherTestsEvery(TestStateList* list, const json_t* command, TestStateListNode* node,
                         GlobalThreadState* globalThreadState, int trialSleepSeconds);

// 1 when the node's latest command asks the other tests to pause ("pause_other_tests":
// true), else 0; read from the command's parsed value.
int testAsksOthersToPause(TestStateListNode* node);

// One turn of the wait for a pause-all to end: 1 while the test must keep waiting,
// else 0. Sets *stop when the test must end; *logOnce is cleared after its log line.
// `pauseAllRequester` is the node whose command asked for the pause (it never waits for
// itself); pass null when unknown.
int globalPause(int* testState, unsigned char* stop, unsigned char* logOnce, TestStateListNode* node,
                const char* callerName, GlobalThreadState* globalThreadState);

// One turn of the wait for the server, the hopping thread and the interface: 1 while
// the test must keep waiting, else 0. Reports 202 and 201 (1310) as the server's pause
// and resume take effect; *lastReportedState holds what was last reported.
int localPause(int* testState, int* lastReportedState, unsigned char* stop, TestStateListNode* node,
               const char* callerName, int testType, const void* testOptions, SharedBuffer* outputBuffer,
               GlobalThreadState* globalThreadState);

// 1 when the interface the test uses is down or absent, else 0.
int isTestInterfaceDown(TestStateListNode* node, GlobalThreadState* globalThreadState);

// The schedule type of a test's options against its "ad_hoc" flag: "ad_hoc" sets the
// flag; a periodic or scheduled type with the flag set is logged as invalid under `name`
// (the flag stays).
void resolveAdHocSchedule(unsigned char* adHoc, const char* scheduleType, const char* name);

// 1 when `testOptions` (the record of `testType`) marks an ad hoc test, else 0.
int isTestAdHoc(int testType, const void* testOptions);

// The count of running path-analysis tests. 0, or 1 on a lock failure; the getter
// returns the count, or -1.
int incrementPATestCount(GlobalThreadState* globalThreadState);
// Reads the count of running path tests and raises it in one step: the count before, or -1
// (nothing raised) when the count's lock cannot be taken.
int takePATestCount(GlobalThreadState* globalThreadState);
int decrementPATestCount(GlobalThreadState* globalThreadState);
int getGlobalPATestCount(GlobalThreadState* globalThreadState);

// The part of the executor cycle every executor shares. The executor owns the record on
// its stack; `applyChange` re-reads the changeable options from the node's command
// (the executor's change handler) and returns 0 or nonzero.
struct ExecutorCycle {
    const char* name;  // the executor's name, for the log
    TestThreadData* data;
    int testType;  // as reported in 1310 and 1311
    int testID;
    int agentID;
    int testState;          // last read from the node
    int lastReportedState;  // 101 at the start, then 201 or 202
    unsigned char stop;
    unsigned char logOnce;
    void* options;  // attached to the node as testOptions
    std::function<int()> applyChange;
    unsigned char changed;  // set when an options change was applied
};

// The agent id the executor reports with (the command's "agent_id" before the agent has
// registered).
int executorAgentID(const char* name, const char* testJsonString, GlobalThreadState* globalThreadState);
// The cycle record an executor starts with: its name, thread data, test type and id,
// the agent id it reports with, no state reported yet.
ExecutorCycle executorCycleBegin(TestThreadData* data, const char* name, int testType);
// Hands the executor's options record to the cycle and to the node (its test state).
void executorAttachOptions(ExecutorCycle* cycle, void* options);
// The executor's options record: `size` zeroed bytes (when they cannot be had,
// `allocFailedLine` is logged and the process ends), filled by `parseOf` from the
// command's parsed value or, without one, by `parseText` from its text, then attached
// (executorAttachOptions). *valid tells whether the parser returned 0; when not,
// `invalidFormat` is logged with the executor's name and the command's text (null: no
// line).
void* executorOptionsBegin(ExecutorCycle* cycle, size_t size, const std::function<int(void*, const json_t*)>& parseOf,
                           const std::function<int(void*, const char*)>& parseText, const char* allocFailedLine,
                           const char* invalidFormat, bool* valid);
// The same for the executor's own record type and its two option parsers.
template <typename Options>
Options* executorOptionsBegin(ExecutorCycle* cycle, int (*parseOf)(Options*, const json_t*),
                              int (*parseText)(Options*, const char*), const char* allocFailedLine,
                              const char* invalidFormat, bool* valid) {
    return static_cast<Options*>(executorOptionsBegin(
        cycle, sizeof(Options), [parseOf](void* o, const json_t* j) { return parseOf(static_cast<Options*>(o), j); },
        [parseText](void* o, const char* t) { return parseText(static_cast<Options*>(o), t); }, allocFailedLine,
        invalidFormat, valid));
}
// 1 when the global thread state asks threads to leave or the test is stopped (sets stop).
int executorMustStop(ExecutorCycle* cycle);
// executorMustStop as the stop check that the waits for a test's tool ask.
std::function<bool()> executorStopCheck(ExecutorCycle* cycle);
// The wait before an executor's first run: a test started while the agent was leaving
// (`globalState`, read at the executor's start, is 1) stops at once; any other waits
// out the server's, the hopping and the interface pauses (executorLocalWait).
void executorFirstWait(ExecutorCycle* cycle, int globalState);
// Applies and acknowledges (206) a pending options change; 1 when there was one.
int executorHandleChange(ExecutorCycle* cycle);
// The pause-all wait (1-s turns), then statePauseAll back to 201; the stop flag tells
// whether the test must end. True when the test had to wait.
bool executorPauseAllWait(ExecutorCycle* cycle);
// The localPause wait (1-s turns). True when the test had to wait.
bool executorLocalWait(ExecutorCycle* cycle);
// Reports 201 unless it was the last state reported.
void executorReportRunning(ExecutorCycle* cycle);
// Sleeps `seconds` in 1-s slices; returns 1 (and sets stop) as soon as the test must end.
int executorSleep(ExecutorCycle* cycle, int seconds);
// The wait between two runs of a periodic test: `*interval` turns of one second (read
// at each turn, so that a changed interval counts at once). Each turn waits out a
// pause-all and the server's, the hopping and the interface pauses, applies an options
// change (206), reports 201 when it was not the last state reported and sleeps 1 s. It
// ends early once the test must end (stop set), after an options change when
// `runOnChange` (the test runs at once), and, with a `runStartMs` (getMonotonicMs; 0 for
// none), at the first turn after more than the interval has passed since the run began.
void executorIntervalWait(ExecutorCycle* cycle, const int* interval, uint64_t runStartMs, bool runOnChange);
// The final 1310 with 301, and the options record taken off the node; returns the
// record for the executor to free.
void* executorEnd(ExecutorCycle* cycle);
