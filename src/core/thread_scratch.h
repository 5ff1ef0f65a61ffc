#pragma once

// A per-thread scratch buffer of `Size` bytes, allocated on the thread's first use and
// freed when the thread ends. Unlike a thread_local array, which every thread of the
// process carries (zeroed, hence resident) in the TLS block of its stack, it costs only
// the threads that use it. `Tag` keeps the buffers of different users apart.

#include <cstddef>
#include <memory>
#include <new>

template <std::size_t Size, class Tag>
char (*threadScratch())[Size] {
    static thread_local std::unique_ptr<char[]> buffer;
    if (buffer == nullptr) buffer.reset(new (std::nothrow) char[Size]);
    return reinterpret_cast<char(*)[Size]>(buffer.get());
}
