#include "core/terminal_sessions.h"

#include <cerrno>
#include <cstdlib>

#include "core/logging.h"

PtyList* ptyListInit() {
    auto* list = static_cast<PtyList*>(std::calloc(1, sizeof(PtyList)));
    if (list == nullptr) {
        logPrint(errno, "*ptyListInit: malloc failed");
        return nullptr;
    }
    if (pthread_rwlock_init(&list->lock, nullptr) != 0) {
        logPrint(0, "*%s: pthread_rwlock_init failed\n", "*ptyListInit: pthread_rwlock_init failed failed");
        std::free(list);
        return nullptr;
    }
    return list;
}

int ptyListDestroy(PtyList* list) {
    if (list == nullptr) return 0;
    int result = pthread_rwlock_destroy(&list->lock) == 0 ? 0 : 1;
    std::free(list);
    return result;
}
