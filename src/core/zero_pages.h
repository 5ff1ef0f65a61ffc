#pragma once

// Large buffers kept apart from malloc: anonymous pages of their own read as zero and
// cost memory only once written, whatever state the allocator is in. A buffer freed and
// made again (the writer's ring at every new link) would otherwise come back from an
// arena's heap, cleared there and resident in full, and stay resident after its free.

#include <cstddef>

// `bytes` of zeroed memory, or nullptr (errno set).
void* zeroPagesAllocate(size_t bytes);
// Returns memory of zeroPagesAllocate (nullptr is ignored).
void zeroPagesRelease(void* pages, size_t bytes);
// A slot that held a text of `oldUsed` bytes now holds one of `newUsed` bytes (both
// with their terminator): the whole pages past the new text that the old one reached go
// back (they read as zero again and are no longer resident). A slot so costs only the
// pages its current text needs.
void zeroPagesTrim(char* slot, size_t oldUsed, size_t newUsed);
