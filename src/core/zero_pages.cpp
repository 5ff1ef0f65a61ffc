#include "core/zero_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

uintptr_t pageSize() {
    static const uintptr_t size = [] {
        long value = sysconf(_SC_PAGESIZE);
        return static_cast<uintptr_t>(value > 0 ? value : 4096);
    }();
    return size;
}

}  // namespace

void* zeroPagesAllocate(size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void zeroPagesRelease(void* pages, size_t bytes) {
    if (pages != nullptr) munmap(pages, bytes);
}

void zeroPagesTrim(char* slot, size_t oldUsed, size_t newUsed) {
    if (oldUsed <= newUsed) return;
    uintptr_t page = pageSize();
    uintptr_t start = reinterpret_cast<uintptr_t>(slot);
    uintptr_t first = (start + newUsed + page - 1) & ~(page - 1);
    uintptr_t end = (start + oldUsed + page - 1) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}
