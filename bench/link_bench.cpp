// Throughput of the link's writer over TLS: queues messages of the size of a test result
// (1311) in outputBuffer as fast as the writer takes them, the writer frames and sends
// them to the test monitoring server, and the run reports messages per second and the
// writer's CPU time per message.
//
//   qvagent-bench-link <server> <secure port> [messages, default 100000] [bytes, default 400]
//
// Run by bench/link inside the test sandbox (CA file installed, server in "peer").
#include <poll.h>
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "communication/registration.h"
#include "communication/socket.h"
#include "communication/tcp.h"
#include "communication/tls.h"
#include "communication/writer.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "bench_messages.h"

namespace {

double seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <server> <secure port> [messages] [bytes]\n", argv[0]);
        return 2;
    }
    const char* server = argv[1];
    const char* securePort = argv[2];
    int messages = argc > 3 ? std::atoi(argv[3]) : 100000;
    size_t size = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) : 400;
    openlog("qvagent-bench", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();

    GlobalThreadState* gts = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    if (gts == nullptr || output == nullptr) return 1;
    setReconnectionDelay(1, gts);  // the random wait before the connect: 1 s
    SSL_CTX* context = createTlsClientContext("bench");
    LinkVariables link;
    link.fd.store(-1);
    link.session = nullptr;
    int fd = tcpConnect(server, "", securePort, context, &link.session, "default", gts);
    if (fd < 0 || link.session == nullptr) {
        std::fprintf(stderr, "no TLS link to %s:%s\n", server, securePort);
        return 1;
    }
    link.fd.store(fd);
    if (registrationConfirmation(fd, link.session, -1, "default", gts) != 0) return 1;
    // Read the registration reply, so that nothing unread is left when the link closes
    // (a close with unread data resets the connection and the server loses what it has
    // not read yet).
    for (int wait = 0; wait < 50; ++wait) {
        pollfd entry = {fd, POLLIN, 0};
        char reply[LINK_READ_BUFFER_SIZE] = {};
        if (poll(&entry, 1, 100) > 0 && SSLRead(link.session, fd, reply, gts) > 0) break;
    }
    setGlobalAgentRegistered(gts, 1);

    ChildThreadExit* readerExit = childThreadExitInit();
    WriterThreadData* data = tcpWriteThreadDataInit(output, &link, "default", readerExit, gts);
    pthread_t writer;
    if (data == nullptr || startCountedThread(gts, &writer, tcpWrite, data, "tcpWrite") != 0) return 1;
    clockid_t writerClock;
    pthread_getcpuclockid(writer, &writerClock);

    std::string first = benchResult(0, size);
    double wallStart = seconds(CLOCK_MONOTONIC);
    double writerStart = seconds(writerClock);
    double processStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < messages; ++i) {
        std::string message = benchResult(i, size);
        // Producers never wait in the agent; here the producer keeps the queue below
        // full so that no message is dropped and only the writer sets the pace.
        pthread_mutex_lock(&output->mutex);
        while (output->count >= SHARED_BUFFER_SLOTS - 10) pthread_cond_wait(&output->new_space_cond, &output->mutex);
        pthread_mutex_unlock(&output->mutex);
        insertData(output, message.c_str());
    }
    // The writer holds the buffer's mutex while it sends: once the queue is empty and the
    // mutex is ours, the last message has been written.
    for (;;) {
        pthread_mutex_lock(&output->mutex);
        int left = output->count;
        pthread_mutex_unlock(&output->mutex);
        if (left == 0) break;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    pthread_mutex_lock(&output->mutex);
    pthread_mutex_unlock(&output->mutex);
    double wall = seconds(CLOCK_MONOTONIC) - wallStart;
    double writerCpu = seconds(writerClock) - writerStart;
    double processCpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;

    std::printf("messages:            %d of %zu bytes (%s)\n", messages, first.size(), SSL_get_version(link.session));
    std::printf("elapsed:             %.3f s\n", wall);
    std::printf("throughput:          %.0f messages/s, %.1f MB/s\n", messages / wall,
                messages * static_cast<double>(first.size() + 6) / wall / 1e6);
    std::printf("writer CPU:          %.2f us/message\n", writerCpu / messages * 1e6);
    std::printf("process CPU:         %.2f us/message (producer included)\n", processCpu / messages * 1e6);
    std::fflush(stdout);

    // A message taken after the stop request ends the writer at once (unregistered, it
    // is not sent).
    setGlobalAgentRegistered(gts, 0);
    setGlobalThreadState(gts, 1);
    insertData(output, first.c_str());
    pthread_join(writer, nullptr);
    closeLink(&link, gts);
    releaseTlsClientContext(context);
    return 0;
}
