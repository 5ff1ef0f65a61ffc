#pragma once

#include <cstddef>

// Copies `source` into `destination` of `size` bytes. 0 when it fits; -1 when an
// argument is missing, the copy fails or the text had to be cut (which is logged).
int Strncpy(char* destination, const char* source, size_t size, const char* callerName);
