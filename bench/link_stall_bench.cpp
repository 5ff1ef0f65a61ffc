// How long a producer's insertData takes while the link is stalled: the server end of a
// loopback TCP link stops reading, the writer's sends fill the socket buffers and then
// wait for room, and a producer keeps queueing messages the size of a test result at a
// steady pace. Prints the time of each insertData (min, median, 99th percentile, max)
// and how many took longer than 1 ms.
//
//   qvagent-bench-link-stall [seconds, default 5] [pace in ms, default 20] [bytes, default 400]
//
// Run by bench/link-stall; needs nothing but the loopback interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "communication/tls.h"
#include "communication/writer.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/shared_buffer.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "bench_messages.h"

namespace {

constexpr int SMALL_SOCKET_BUFFER = 4096;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(const std::vector<double>& sorted, double share) {
    size_t index = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    double duration = argc > 1 ? std::atof(argv[1]) : 5.0;
    int paceMs = argc > 2 ? std::atoi(argv[2]) : 20;
    size_t size = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 400;
    openlog("qvagent-bench", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();

    GlobalThreadState* gts = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    ChildThreadExit* readerExit = childThreadExitInit();
    if (gts == nullptr || output == nullptr || readerExit == nullptr) return 1;

    // The server: a loopback listener whose accepted end is never read.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int small = SMALL_SOCKET_BUFFER;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listener");
        return 1;
    }

    // The agent's end, connected as the reader connects, its registration taken as written.
    LinkVariables link;
    link.session = nullptr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    addrinfo entry = {};
    entry.ai_family = AF_INET;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    entry.ai_addrlen = sizeof address;
    int connectErrno = 0;
    if (setGlobalSocketStateSSLConnect(fd, &link.session, nullptr, 0, &entry, "0", &connectErrno, gts) != 0) {
        std::fprintf(stderr, "no loopback link\n");
        return 1;
    }
    link.fd.store(fd);
    int server = accept(listener, nullptr, nullptr);
    if (server < 0) return 1;
    {
        LockGuard guard(&gts->globalSocketStateMutex, "bench", __LINE__);
        markLinkAnnouncedLocked();
    }
    setGlobalAgentRegistered(gts, 1);

    WriterThreadData* data = tcpWriteThreadDataInit(output, &link, "default", readerExit, gts);
    pthread_t writer;
    if (data == nullptr || startCountedThread(gts, &writer, tcpWrite, data, "tcpWrite") != 0) return 1;

    std::vector<double> took;
    double start = now();
    int index = 0;
    while (now() - start < duration) {
        std::string message = benchResult(index++, size);
        double before = now();
        insertData(output, message.c_str());
        took.push_back(now() - before);
        double next = start + index * paceMs / 1000.0;
        double wait = next - now();
        if (wait > 0) {
            timespec pause = {static_cast<time_t>(wait), static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
            nanosleep(&pause, nullptr);
        }
    }

    std::sort(took.begin(), took.end());
    long slow = std::count_if(took.begin(), took.end(), [](double t) { return t > 0.001; });
    std::printf("stalled link, %zu inserts of %zu bytes, one every %d ms over %.1f s\n", took.size(), size, paceMs,
                duration);
    std::printf("insertData min:      %10.1f us\n", took.front() * 1e6);
    std::printf("insertData median:   %10.1f us\n", percentile(took, 0.5) * 1e6);
    std::printf("insertData p99:      %10.1f us\n", percentile(took, 0.99) * 1e6);
    std::printf("insertData max:      %10.1f us\n", took.back() * 1e6);
    std::printf("inserts over 1 ms:   %10ld\n", slow);
    std::fflush(stdout);

    // The server goes away, so the stalled send fails at its next attempt; the stop
    // request ends the writer after the message in hand.
    close(server);
    setGlobalAgentRegistered(gts, 0);
    setGlobalThreadState(gts, 1);
    insertData(output, took.empty() ? "{}" : benchResult(0, size).c_str());
    pthread_join(writer, nullptr);
    closeLink(&link, gts);
    close(listener);
    return 0;
}
