// Throughput of the WebSocket link: websocketStart connects to the test monitoring
// server's wss endpoint and registers; then messages of a test result's size are queued
// in outputBuffer as fast as websocketWrite and the WebSocket callback send them. The
// server counts what arrives: the driver (bench/link.py) tells this program on stdin when
// everything has arrived ("done") and when to queue one message on the idle link
// ("one"), and prints the wall-clock figures; this program prints its CPU figures.
//
//   qvagent-bench-link-wss <server> <wss port> [messages, default 100000] [bytes, default 400]
//
// Run by bench/link inside the test sandbox (CA file installed, server in "peer").
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "communication/socket.h"
#include "communication/websocket.h"
#include "communication/wire_protocol.h"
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

// Waits for the registration reply on inputBuffer (what main does on a real agent).
bool waitForReply(SharedBuffer* input, int seconds) {
    for (int turn = 0; turn < seconds * 10; ++turn) {
        pthread_mutex_lock(&input->mutex);
        while (input->count > 0) {
            char* message = sharedBufferTake(input);
            int command = 0;
            bool reply = getCommand(&command, message) == 0 && command == 1100;
            sharedBufferRelease(input);
            if (reply) {
                pthread_mutex_unlock(&input->mutex);
                return true;
            }
        }
        pthread_mutex_unlock(&input->mutex);
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <server> <wss port> [messages] [bytes]\n", argv[0]);
        return 2;
    }
    int messages = argc > 3 ? std::atoi(argv[3]) : 100000;
    size_t size = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) : 400;
    openlog("qvagent-bench", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();

    GlobalThreadState* gts = globalThreadStateInit();
    SharedBuffer* input = sharedBufferInit();
    SharedBuffer* output = sharedBufferInit();
    if (gts == nullptr || input == nullptr || output == nullptr) return 1;
    setReconnectionDelay(1, gts);  // the random wait before the first context: 1 s
    WebsocketThreadData* data = websocketThreadDataInit(input, output, argv[1], argv[2], 0, "default", gts);
    pthread_t link;
    if (data == nullptr || startCountedThread(gts, &link, websocketStart, data, "websocketStart") != 0) return 1;
    if (!waitForReply(input, 30)) {
        std::fprintf(stderr, "no registration reply over wss from %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    setGlobalAgentRegistered(gts, 1);
    // The writer's first message after its start opens nothing: let it settle.
    struct timespec settle = {0, 200000000};
    nanosleep(&settle, nullptr);

    std::string first = benchResult(0, size);
    std::printf("start %.6f\n", seconds(CLOCK_REALTIME));
    std::fflush(stdout);
    double producerStart = seconds(CLOCK_THREAD_CPUTIME_ID);
    double processStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < messages; ++i) {
        std::string message = benchResult(i, size);
        // Producers never wait in the agent; here the producer keeps the queue below
        // full so that no message is dropped and only the link sets the pace.
        pthread_mutex_lock(&output->mutex);
        while (output->count >= SHARED_BUFFER_SLOTS - 10) pthread_cond_wait(&output->new_space_cond, &output->mutex);
        pthread_mutex_unlock(&output->mutex);
        insertData(output, message.c_str());
    }
    std::string line;
    std::getline(std::cin, line);  // "done": the server has every message
    double linkCpu = (seconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) -
                     (seconds(CLOCK_THREAD_CPUTIME_ID) - producerStart);
    std::printf("messages:            %d of %zu bytes (TLS WebSocket)\n", messages, first.size());
    std::printf("link CPU:            %.2f us/message (websocketWrite and the service thread)\n",
                linkCpu / messages * 1e6);
    std::fflush(stdout);

    std::getline(std::cin, line);  // "one": a single message on the idle link
    std::printf("queued %.6f\n", seconds(CLOCK_REALTIME));
    std::fflush(stdout);
    insertData(output, benchResult(messages, size).c_str());
    std::getline(std::cin, line);  // "stop"

    setGlobalAgentRegistered(gts, 0);
    setGlobalThreadState(gts, 1);
    wakeStopWaiters();
    sharedBufferWakeConsumer(output);
    pthread_join(link, nullptr);
    return 0;
}
