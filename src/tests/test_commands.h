#pragma once

#include <jansson.h>

#include <cstdint>

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;
struct TestStateListNode;

// The test engine's side of the conversation with the server: the keys of a test
// command, its validation, the operations the router uses to find and steer running
// tests, and the two messages about tests that carry no results (1310 and 1350).

constexpr int AGENT_ERROR_CODE = 500;
constexpr int VALIDATION_TEXT_SIZE = 512;

// ---- Decoders. Only integer members are taken; an absent one leaves the caller's
// variable as it was. 0, or 1 when the text is not JSON or not an object (logged).
// `parsed`, when given, is the value of the text parsed already: the text is then only
// scanned (for the order of duplicate members), never parsed again.

// A test's id as every part of the agent holds it: the low 32 bits of its
// "qv_test_id", so that all the messages of one test carry the same id.
int testIdOf(long long value);

int getCommandStateTestIDTestType(const char* jsonString, int* command, int* state, int* testID, int* testType,
                                  const json_t* parsed = nullptr);
int getTestID(int* testID, const char* testJsonString, const json_t* parsed = nullptr);
int getTestType(int* testType, const char* testJsonString, const json_t* parsed = nullptr);
// Parses a server message once for the decoders above and every reader of its members;
// null when it is not JSON, logged as getCommandStateTestIDTestType logs it. A new
// reference the caller releases with json_decref.
json_t* parseCommandText(const char* jsonString);

// ---- Validators: one agent error per bad value, each also logged. 0 valid, -1 not.

int validateCommandStateTransition(int state, int testID, int testType, SharedBuffer* outputBuffer,
                                   GlobalThreadState* globalThreadState);
int validateAgentUID(int agentUID, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);

// ---- Operations for the router. Each walks the list under its read lock and matches a
// node by id and type; `agentID` is the agent UID the router holds; `command` is the
// parsed value of `testJsonString`.

// 101, 201, 202: 1 handled (an options change raised, or the current state repeated),
// 0 no such test (the router starts one), -1 failure.
int findAndSendTestState(TestStateList* list, int testID, int testType, int agentID, const char* testJsonString,
                         json_t* command, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);
// 203, 204, 205: the same results.
int findAndSetTestState(TestStateList* list, int state, int testID, int testType, int agentID,
                        const char* testJsonString, json_t* command, SharedBuffer* outputBuffer,
                        GlobalThreadState* globalThreadState);
// 299: 1 the test was marked stopped, 0 no such test, -1 failure; unless the test was
// marked, 301 is answered at once.
int findAndStopTestState(TestStateList* list, int testID, int testType, int agentID, SharedBuffer* outputBuffer);

// 1 when the command changes an option that may change while the test runs, 0 when
// not, -1 on failure (no node, no options yet, a member of the wrong type). Reads the
// node's options under the node's lock. `command` is the parsed value of
// `testJsonString` (the text is only logged).
int checkOptionsChange(TestStateListNode* node, const char* testJsonString, const json_t* command);

// ---- Messages.

// Queues a 1310; `testOptions` (the options record of `testType`, or null) adds the
// type's option members. 0 queued, 1 not.
int sendStateCommand(SharedBuffer* outputBuffer, int testType, int testID, int state, int agentID,
                     const void* testOptions);
// Queues a 1350 carrying `errorMessage`; nothing while the agent UID is not known.
// 0 queued, 1 not.
int sendAgentError(const char* errorMessage, SharedBuffer* outputBuffer, GlobalThreadState* globalThreadState);
