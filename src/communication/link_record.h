#pragma once

#include <cstddef>

struct GlobalThreadState;
struct SharedBuffer;
struct TestStateList;

constexpr size_t SERVER_NAME_SIZE = 253;
constexpr size_t PORT_SIZE = 10;
constexpr size_t ENVIRONMENT_SIZE = 30;

// globalConnectionMethod: which transport carries the link.
constexpr int CONNECTION_METHOD_NONE = 0;
constexpr int CONNECTION_METHOD_WEBSOCKET = 1;     // the WebSocket link is up
constexpr int CONNECTION_METHOD_TCP_FALLBACK = 2;  // the WebSocket side gave up: TCP wanted
constexpr int CONNECTION_METHOD_TCP = 3;           // the TCP fallback link is up
constexpr int CONNECTION_METHOD_TCP_ENDING = 4;    // the TCP fallback reader ends; its writer too

// Copies one text of a link record; an empty or missing one is logged at level 1 with
// `emptyFormat` (which takes the caller's name) and leaves the field empty.
void copyLinkText(char* field, size_t size, const char* text, const char* emptyFormat, const char* callerName);
