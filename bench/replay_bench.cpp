// Cost of the lost-result replay over a full agent log: writes a 10 MiB agent log of
// system-log lines (filler, messages before the window, 1000 results in the window and
// one line past its end) into a temporary directory, replays the window with a consumer
// thread draining outputBuffer, and reports the elapsed time, the messages queued and
// the growth of the peak resident memory (VmHWM) over the replay.
//
//   qvagent-bench-replay [lost interval in ms, default 1] [log MiB, default 10]
//
// Nothing outside the temporary directory is touched.
#include <pthread.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/lost_results.h"
#include "core/locking.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"

namespace {

constexpr uint64_t WINDOW_START = 1797100396913ULL;
constexpr uint64_t WINDOW_STOP = WINDOW_START + 3600000;
constexpr int AGENT_UID = 4242;
constexpr int IN_WINDOW = 1000;

double seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A value of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long statusKb(const char* key) {
    FILE* fp = std::fopen("/proc/self/status", "r");
    if (fp == nullptr) return -1;
    char line[256];
    long value = -1;
    size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        if (std::strncmp(line, key, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(fp);
    return value;
}

std::string result(int command, uint64_t timestamp, int index) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"command\":%d,\"agent_id\":%d,\"qv_test_id\":%d,\"test_type\":1,\"timestamp\":%llu,"
                  "\"result_code\":100,\"target\":\"10.77.1.1\",\"rtt\":[12.1,11.8,12.4],\"lost\":0}",
                  command, AGENT_UID, 1000 + index % 50, static_cast<unsigned long long>(timestamp));
    return text;
}

// The agent log: about `bytes` of lines, the first half's messages before the log
// window, the second half's 1000 in the window, then one line past the window's end.
// Returns the number of lines, or -1.
long writeAgentLog(const std::string& path, size_t bytes) {
    FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) return -1;
    const std::string prefix = "Dec 12 10:00:00 host qvagent[123]: ";
    const std::string filler = prefix + "tcpWrite: (bufferCount8: 0) heartbeat sent, link up, nothing queued\n";
    size_t written = 0;
    long lines = 0;
    int inWindow = 0;
    int before = 0;
    while (written < bytes || inWindow < IN_WINDOW) {
        std::string line;
        bool firstHalf = written < bytes / 2;
        if (lines % 40 == 7 && firstHalf) {
            line = prefix + "tcpWrite: (bufferCount8: 2) " +
                   result(before % 2 == 0 ? 1301 : 1311, WINDOW_START - 20000 - 1000 + static_cast<uint64_t>(before % 1000), before) +
                   "\n";
            ++before;
        } else if (!firstHalf && inWindow < IN_WINDOW &&
                   (lines % 40 == 7 || written + 200 * static_cast<size_t>(IN_WINDOW - inWindow) >= bytes)) {
            line = prefix + "tcpWrite: (bufferCount8: 2) " +
                   result(inWindow % 2 == 0 ? 1301 : 1311, WINDOW_START + static_cast<uint64_t>(inWindow) * 1000, inWindow) +
                   "\n";
            ++inWindow;
        } else {
            line = filler;
        }
        if (std::fputs(line.c_str(), fp) < 0) break;
        written += line.size();
        ++lines;
    }
    std::string last = prefix + "tcpWrite: (bufferCount8: 0) " + result(1311, WINDOW_STOP + 1, 0) + "\n";
    std::fputs(last.c_str(), fp);
    ++lines;
    return std::fclose(fp) == 0 ? lines : -1;
}

struct Consumer {
    SharedBuffer* buffer;
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
};

void* consume(void* arg) {
    auto* consumer = static_cast<Consumer*>(arg);
    SharedBuffer* buffer = consumer->buffer;
    pthread_mutex_lock(&buffer->mutex);
    while (!consumer->stop.load()) {
        timespec deadline = monotonicDeadline(20);
        if (sharedBufferWait(buffer, &deadline) != 0) continue;
        sharedBufferTake(buffer);
        sharedBufferRelease(buffer);
        consumer->taken.fetch_add(1);
    }
    pthread_mutex_unlock(&buffer->mutex);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int lostInterval = argc > 1 ? std::atoi(argv[1]) : 1;
    size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 10;
    openlog("qvagent-bench", LOG_PID, LOG_LOCAL0);
    g_LoggingLevel = loggingLevelTypeInit();

    std::string dir = (std::filesystem::temp_directory_path() / "qvagent-bench-replay-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string logPath = dir + "/quorvia-agent.log";
    long lines = writeAgentLog(logPath, mib * 1024 * 1024);
    std::error_code ignored;
    if (lines < 0) {
        std::fprintf(stderr, "cannot write %s\n", logPath.c_str());
        std::filesystem::remove_all(dir, ignored);
        return 1;
    }

    GlobalThreadState* gts = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    OutageRecord* record = outageRecordInit("tcpWrite", false);
    if (gts == nullptr || output == nullptr || record == nullptr || record->ring == nullptr) return 1;
    record->startFile = timestampFileInit((dir + "/startimestamp.txt").c_str());
    if (Strncpy(record->agentLogPath, logPath.c_str(), sizeof record->agentLogPath, "bench") != 0) return 1;
    record->sendingState.store(1);
    record->windowStop.store(WINDOW_STOP);
    setGlobalAgentUID(gts, AGENT_UID);
    setGlobalAgentRegistered(gts, 1);
    setGlobalConnectionState(gts, CONNECTION_STATE_CONNECTED);

    Consumer consumer;
    consumer.buffer = output;
    pthread_t consumerThread;
    if (pthread_create(&consumerThread, nullptr, consume, &consumer) != 0) return 1;
    // Every slot of outputBuffer once through, so that its pages count before the replay.
    std::string warm = result(1311, WINDOW_START, 0);
    for (int i = 0; i < SHARED_BUFFER_SLOTS; ++i) {
        insertData(output, warm.c_str());
        while (consumer.taken.load() < i + 1) {
            timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
        }
    }
    long warmTaken = consumer.taken.load();

    long hwmBefore = statusKb("VmHWM");
    long rssBefore = statusKb("VmRSS");
    double wallStart = seconds(CLOCK_MONOTONIC);
    double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (startLostStrings(record, output, WINDOW_START, lostInterval, gts) != 0) return 1;
    while (getGlobalThreadCount(gts) != 0) {
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    double wall = seconds(CLOCK_MONOTONIC) - wallStart;
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    long hwmAfter = statusKb("VmHWM");
    long rssAfter = statusKb("VmRSS");
    // Whatever is still queued goes to the consumer before the count is taken.
    for (int wait = 0; wait < 1000; ++wait) {
        pthread_mutex_lock(&output->mutex);
        int left = output->count;
        pthread_mutex_unlock(&output->mutex);
        if (left == 0) break;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    consumer.stop.store(true);
    pthread_mutex_lock(&output->mutex);
    pthread_cond_broadcast(&output->new_data_cond);
    pthread_mutex_unlock(&output->mutex);
    pthread_join(consumerThread, nullptr);
    long queued = consumer.taken.load() - warmTaken;
    uint64_t startFile = 1;
    readTimestampFile(record->startFile, &startFile);

    std::printf("agent log:           %.1f MiB, %ld lines, %d results in the window\n",
                static_cast<double>(std::filesystem::file_size(logPath, ignored)) / 1048576.0, lines, IN_WINDOW);
    std::printf("lost interval:       %d ms (pauses at least %.3f s in all)\n", lostInterval,
                lostInterval * static_cast<double>(IN_WINDOW) / 1000.0);
    std::printf("messages queued:     %ld\n", queued);
    std::printf("elapsed:             %.3f s (%.3f s beyond the pauses)\n", wall,
                wall - lostInterval * static_cast<double>(queued) / 1000.0);
    std::printf("process CPU:         %.3f s (%.2f us per log line)\n", cpu, cpu / static_cast<double>(lines) * 1e6);
    std::printf("peak memory (VmHWM): %ld kB before, %ld kB after, growth %ld kB\n", hwmBefore, hwmAfter,
                hwmAfter - hwmBefore);
    std::printf("resident (VmRSS):    %ld kB before, %ld kB after\n", rssBefore, rssAfter);
    std::printf("start file at end:   %llu\n", static_cast<unsigned long long>(startFile));

    outageRecordRelease(record, "bench");
    sharedBufferDestroy(output);
    globalThreadStateDestroy(gts);
    std::filesystem::remove_all(dir, ignored);
    return queued == IN_WINDOW && startFile == 0 ? 0 : 1;
}
