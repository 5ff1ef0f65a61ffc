#pragma once

// Reads the integer member `key` of the JSON object text `jsonString`.
// 0 read (low 32 bits); -2 key missing; -1 not JSON, not an object or not an integer.
int getIntOptionJson(int* value, const char* key, const char* jsonString);
