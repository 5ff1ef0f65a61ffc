#pragma once

// The thread of one running test, started by the router with the test's TestThreadData
// (tests/test_list.h) after the creator counted it. It removes the test's node and
// lowers the thread count as its last action.
void* executeTest(void* arg);
