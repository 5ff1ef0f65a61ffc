#pragma once

#include <jansson.h>
#include <pthread.h>

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;

// Test states as they travel on the wire.
constexpr int STATE_START = 101;
constexpr int STATE_RUNNING = 201;
constexpr int STATE_PAUSED = 202;
constexpr int STATE_CHANGE_OPTIONS = 203;
constexpr int STATE_PAUSE = 204;
constexpr int STATE_RESUME = 205;
constexpr int STATE_OPTIONS_CHANGED = 206;  // sent by the agent only
constexpr int STATE_STOP = 299;
constexpr int STATE_STOPPED = 301;  // final

// Test types as they travel on the wire. The server sends port tests as type 1 with a
// "ping_type" other than 2; type 6 only selects the port test's fields in the agent.
constexpr int TEST_TYPE_PING = 1;
constexpr int TEST_TYPE_DNS = 2;
constexpr int TEST_TYPE_HTTP = 3;
constexpr int TEST_TYPE_TRACEROUTE = 4;
constexpr int TEST_TYPE_IPERF = 5;
constexpr int TEST_TYPE_PORT = 6;
constexpr int TEST_TYPE_SPEED = 7;
constexpr int TEST_TYPE_VOIP = 8;
constexpr int TEST_TYPE_PATH = 9;
constexpr int TEST_TYPE_CAPTURE = 10;

constexpr size_t TEST_JSON_STRING_SIZE = 32768;
constexpr size_t SCHEDULED_TYPE_SIZE = 20;

// Which executor runs a type-1 test, fixed when its node is made from the first command
// (a later command cannot turn a ping node into a port node).
enum TestKind {
    TEST_KIND_OTHER = 0,  // every other type, and a type-1 test whose "ping_type" is not an integer
    TEST_KIND_PING = 1,   // type 1 without "ping_type" or with 2
    TEST_KIND_PORT = 2,   // type 1 with another "ping_type"
};

// One running test. The node lock guards every field except the links, which change
// only under the list's write lock; `id`, `type` and `kind` never change after the push.
struct TestStateListNode {
    pthread_rwlock_t lock;
    int state;
    int statePauseAll;
    int stateHopping;
    char scheduledType[SCHEDULED_TYPE_SIZE];
    int id;
    int type;
    TestKind kind;
    int hoppingProfileId;
    char testJsonString[TEST_JSON_STRING_SIZE];  // the latest command, as logged
    json_t* testJson;  // the latest command's parsed value (a reference the node owns; null when not JSON)
    void* testOptions;  // the executor's options record (tests/test_options.h), owned by it
    unsigned char changeOptions;
    char* interfaceType;
    TestStateListNode* next;
    TestStateListNode* previous;
};

// The list of running tests; the newest node is at the head. Lock order: the list lock
// before any node lock.
struct TestStateList {
    TestStateListNode* head;
    int count;
    pthread_rwlock_t lock;
};

// The argument of one test thread; freed together with its node.
struct TestThreadData {
    SharedBuffer* outputBuffer;
    char testJsonString[TEST_JSON_STRING_SIZE];
    json_t* testJson;  // the first command's parsed value (a reference the record owns)
    TestStateListNode* node;
    TestStateList* testStateList;
    GlobalThreadState* globalThreadState;
};

TestStateList* testStateListInit();
// 0, or 1 when the lock could not be destroyed; the record is freed either way.
int testStateListDestroy(TestStateList* list);

// Makes a node from a test command and links it at the head; the node or null.
// `command` is the parsed value of `testJsonString` (the node takes its own reference);
// null parses the text here.
TestStateListNode* pushTestStateListNode(TestStateList* list, const char* testJsonString,
                                         GlobalThreadState* globalThreadState, json_t* command = nullptr);
// Pushes the node and makes the record of its thread; null (and no node left behind)
// on failure. `command` as for pushTestStateListNode.
TestThreadData* testThreadDataInit(SharedBuffer* outputBuffer, const char* testJsonString, TestStateList* list,
                                   GlobalThreadState* globalThreadState, json_t* command = nullptr);
// Unlinks the record's node and frees it with the record; 0, or -1 (nothing freed) when
// the list lock cannot be taken.
int deleteTestStateListNode(TestThreadData* testThreadData);

// The node count, or -1 for no list or a lock failure.
int getTestStateListCount(TestStateList* list);
// Sets every running test to `state`; 0, or -1 when a test refused or a lock failed.
int setTestStateAll(TestStateList* list, int state);
// Logs every running test and its command (diagnostics); 0, or -1 on a lock failure or
// a node that cannot be read.
int logTestState(TestStateList* list);

// Node getters: the value, or -1 for no node or a lock failure
// (getTestHoppingProfileId: -2 on a lock failure, -1 being a value).
int getTestState(TestStateListNode* node);
int getTestStatePauseAll(TestStateListNode* node);
int getTestHoppingProfileId(TestStateListNode* node);
int getTestHoppingProfileState(TestStateListNode* node);
// Returns the options-changed flag and clears it.
int getTestChangeOptions(TestStateListNode* node);
// Copies the node's latest command into `buffer` (TEST_JSON_STRING_SIZE bytes); 0 or -1.
int getTestJsonString(TestStateListNode* node, char* buffer);
// The parsed value of the node's latest command: a new reference the caller releases
// with json_decref; null for no node, a lock failure or a command that was not JSON.
json_t* getTestCommandJson(TestStateListNode* node);

// Node setters: 0, or -1. All but setTestHoppingProfileState refuse once the state is
// 301.
int setTestState(TestStateListNode* node, int state);
int setTestStatePauseAll(TestStateListNode* node, int value);
int setTestHoppingProfileState(TestStateListNode* node, int value);
// Stores a new command (its text and its parsed value `command`, of which the node takes
// its own reference; null parses the text here); 203 raises changeOptions and keeps the
// state, any other state is stored as the state.
int setTestStateCommand(TestStateListNode* node, int state, const char* testJsonString, json_t* command = nullptr);
int setTestStateOptions(TestStateListNode* node, void* testOptions);
// Takes the options record off the node under its lock (also after 301) and returns it,
// so that its owner can free it once nobody can reach it through the node.
void* takeTestStateOptions(TestStateListNode* node);

// The executor kind of a test command of `type`, from its parsed value or its text.
TestKind testKindOfCommand(int type, const json_t* command);
TestKind testKindOfCommand(int type, const char* testJsonString);
