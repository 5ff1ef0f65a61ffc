#include "core/router.h"

#include <cerrno>
#include <cstring>

#include "core/logging.h"
#include "core/shared_buffer.h"

void runRouter(RouterContext* router, bool locked) {
    SharedBuffer* input = router->inputBuffer;
    if (!locked) {
        int rc = pthread_mutex_lock(&input->mutex);
        if (rc != 0) logPrint(0, "*%s:%d: pthread_mutex_lock failed: %s\n", "main", __LINE__, std::strerror(rc));
    }
    for (;;) {
        int rc = sharedBufferWait(input, nullptr, &router->stopRequested);
        if (rc == ECANCELED) break;
        if (rc != 0) {
            logPrint(0, "*%s:%d: pthread_cond_wait failed: %s\n", "main", __LINE__, std::strerror(rc));
            continue;
        }
        // The slot stays counted while the message is handled without the mutex.
        // Routing by command comes with the command handlers; for now it is only consumed.
        sharedBufferTake(input);
        pthread_mutex_unlock(&input->mutex);
        rc = pthread_mutex_lock(&input->mutex);
        if (rc != 0) logPrint(0, "*%s:%d: pthread_mutex_lock failed: %s\n", "main", __LINE__, std::strerror(rc));
        sharedBufferRelease(input);
    }
    pthread_mutex_unlock(&input->mutex);
}

void requestRouterStop(RouterContext* router) {
    SharedBuffer* input = router->inputBuffer;
    pthread_mutex_lock(&input->mutex);
    router->stopRequested = true;
    pthread_cond_broadcast(&input->new_data_cond);
    pthread_mutex_unlock(&input->mutex);
}
