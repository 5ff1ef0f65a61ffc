#pragma once

#include <jansson.h>

#include <cstddef>

// Getters of one member of a JSON text, a JSON file or a parsed JSON value. Out values
// are written only on success; texts returned through `char**` are the caller's to free.

// Reads the integer member `key` of the JSON object text `jsonString`.
// 0 read (low 32 bits); -2 key missing; -1 not JSON, not an object or not an integer.
int getIntOptionJson(int* value, const char* key, const char* jsonString);

// Reads the boolean member `key`: 0 read (1 true, 0 false); -2 key missing; -1 not JSON,
// not an object or not a boolean.
int getBooleanOptionJson(unsigned char* value, const char* key, const char* jsonString);

// Reads the string member `key` as a new text trimmed of white space at both ends.
// 0 read; 0 also when the key is missing or null (out untouched); -1 not JSON, not an
// object, or the copy failed (which includes a member that is not a string).
int getStringOptionJson(char** value, const char* key, const char* jsonString);

// The same three getters over a value parsed already (`root`, which the caller keeps):
// the same return codes and log lines, without a parse. A null `root` counts as not an
// object.
int getIntOptionValue(int* value, const char* key, const json_t* root);
int getBooleanOptionValue(unsigned char* value, const char* key, const json_t* root);
int getStringOptionValue(char** value, const char* key, const json_t* root);

// Copies the JSON string `json` trimmed of white space into a new text. 0 copied (*value
// null for an empty string, "" for white space alone); 1 absent, not a string, or out of
// memory. `key` only names the member in messages.
int getStringOption(char** value, const char* key, const json_t* json);

// Loads the JSON file `path`, a file of the agent's own state or settings, as
// json_load_file does (flags 0), but opened without blocking and only when it is a
// regular file (see openStateFile): null with `error` set when it cannot be opened or
// does not parse.
json_t* loadJsonStateFile(const char* path, const char* callerName, json_error_t* error);

// Reads the string member `key` of the JSON file `path` into `buffer` of `size` bytes,
// trimmed. 0 read, and 0 with the buffer untouched when the value does not fit; -2 key
// missing; -1 file not loadable, not an object, or not a string; 1 out of memory or the
// copy failed.
int getStrOptionJsonFile(char* buffer, const char* key, size_t size, const char* path);
// The same over the file's content parsed already (`root`, which the caller keeps).
int getStrOptionJsonValue(char* buffer, const char* key, size_t size, const json_t* root);

// Reads the integer member `key` of the object `object` into `value` (64 bits). A
// missing member leaves `value`; a member of another type leaves it too and logs
// `message` (a format with one %s, given `name`).
void readIntegerMember(const json_t* object, const char* key, long long* value, const char* message,
                       const char* name);
// Replaces *field (freed) with a new trimmed copy of the string member `key` of
// `object`; an empty or blank string gives null. A missing or null member leaves *field.
// false when the member is not a string or could not be copied (*field unchanged).
bool readTextMember(const json_t* object, const char* key, char** field);
// The same for a boolean member (1 true, 0 false).
void readBooleanMember(const json_t* object, const char* key, unsigned char* value, const char* message,
                       const char* name);
