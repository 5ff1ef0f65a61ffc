#include "tests/test_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"

TestStateList* testStateListInit() {
    auto* list = static_cast<TestStateList*>(std::calloc(1, sizeof(TestStateList)));
    if (list == nullptr) {
        logPrint(errno, "*testStateListInit: malloc failed");
        return nullptr;
    }
    int rc = pthread_rwlock_init(&list->lock, nullptr);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_init failed: %s\n", "testStateListInit", __LINE__, std::strerror(rc));
        std::free(list);
        return nullptr;
    }
    return list;
}

int testStateListDestroy(TestStateList* list) {
    if (list == nullptr) return 0;
    int result = 0;
    int rc = pthread_rwlock_destroy(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_destroy failed: %s\n", "testStateListDestroy", __LINE__, std::strerror(rc));
        result = 1;
    }
    std::free(list);
    return result;
}

int getTestStateListCount(TestStateList* list) {
    if (list == nullptr) return -1;
    if (pthread_rwlock_rdlock(&list->lock) != 0) return -1;
    int count = list->count;
    if (pthread_rwlock_unlock(&list->lock) != 0) return -1;
    return count;
}

int setTestStateAll(TestStateList* list, int state) {
    (void)state;
    if (list == nullptr) {
        logPrint(0, "*%s: testStateList == NULL\n", "setTestStateAll");
        return 0;
    }
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_rdlock failed: %s\n", "setTestStateAll", __LINE__, std::strerror(rc));
        return -1;
    }
    // Tests are added to the list by the test engine; none can run yet.
    bool empty = list->head == nullptr;
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", "setTestStateAll", __LINE__, std::strerror(rc));
        return -1;
    }
    if (empty) logPrint(0, "*%s: No current tests running\n", "setTestStateAll");
    return 0;
}

int logTestState(TestStateList* list) {
    if (list == nullptr) {
        logPrint(0, "*%s: testStateList not initialized\n", "logTestState");
        return 0;
    }
    int rc = pthread_rwlock_rdlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_rdlock failed: %s\n", "logTestState", __LINE__, std::strerror(rc));
        return -1;
    }
    bool empty = list->head == nullptr;
    rc = pthread_rwlock_unlock(&list->lock);
    if (rc != 0) {
        logPrint(0, "*%s:%d: pthread_rwlock_unlock failed: %s\n", "logTestState", __LINE__, std::strerror(rc));
        return -1;
    }
    if (empty) logPrint(LOG_LEVEL_VERBOSE, "%s: No current tests running\n", "logTestState");
    return 0;
}
