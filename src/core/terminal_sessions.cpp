#include "core/terminal_sessions.h"

#include <cerrno>
#include <cstdlib>

#include "core/logging.h"
#include "core/request_thread.h"
#include "core/thread_record.h"
#include "core/utilities.h"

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

// This build opens no terminal session: no session is ever open, so every message asks
// for a new one, whose thread ends at once.

int findAndSendPtyData(PtyList* list, uint64_t sessionID, const char* ptyJsonString) {
    (void)list;
    (void)sessionID;
    (void)ptyJsonString;
    return 0;
}

PtyThreadData* ptyThreadDataInit(SharedBuffer* outputBuffer, const char* ptyJsonString, uint64_t sessionID,
                                 PtyList* list, GlobalThreadState* globalThreadState) {
    const char* name = "ptyThreadDataInit";
    if (ptyJsonString == nullptr) {
        logPrint(0, "*%s: ptyJsonString input argument is empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<PtyThreadData>("*ptyDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->sessionID = sessionID;
    Strncpy(data->ptyJsonString, ptyJsonString, sizeof data->ptyJsonString, name);
    data->ptyList = list;
    data->globalThreadState = globalThreadState;
    return data;
}

int deletePtyListNode(PtyThreadData* data) {
    (void)data;
    return 0;
}

void* executePty(void* arg) {
    auto* data = static_cast<PtyThreadData*>(arg);
    GlobalThreadState* globalThreadState = data->globalThreadState;
    deletePtyListNode(data);
    std::free(data);
    dropUnservedRequest(globalThreadState, "executePty");
    return nullptr;
}
