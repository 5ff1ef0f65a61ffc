#pragma once

#include <pthread.h>

struct TestNode;

// The list of running tests. Nodes are added by the test engine.
struct TestStateList {
    TestNode* head;
    int count;
    pthread_rwlock_t lock;
};

TestStateList* testStateListInit();
int testStateListDestroy(TestStateList* list);
int getTestStateListCount(TestStateList* list);
// Sets every running test to `state`; 0, or -1 when a test refused or a lock failed.
int setTestStateAll(TestStateList* list, int state);
// Logs every running test (diagnostics); 0, or -1 on a lock failure.
int logTestState(TestStateList* list);
