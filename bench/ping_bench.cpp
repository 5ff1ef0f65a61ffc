// The ping test's cost: runs the ping runner as a test does, with the tool probing the
// loopback address every 100 ms for a given time, and compares the agent's CPU time per
// result with the tool's own CPU time in the same run.
// Usage: qvagent-bench-ping <qvping5 path> [seconds, default 60]

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/global_thread_state.h"
#include "core/shared_buffer.h"
#include "core/utilities.h"
#include "tests/ping_test.h"
#include "tests/test_list.h"

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <qvping5 path> [seconds]\n", argv[0]);
        return 2;
    }
    int duration = argc > 2 ? std::atoi(argv[2]) : 60;
    GlobalThreadState* state = globalThreadStateInit();
    SharedBuffer* output = sharedBufferInit();
    TestStateList* list = testStateListInit();
    if (state == nullptr || output == nullptr || list == nullptr) return 1;
    std::memset(state->interfacesInfo, 0, sizeof state->interfacesInfo);
    std::strcpy(state->interfacesInfo[0].name, "lo");
    state->interfacesInfo[0].test = 1;
    state->interfacesInfo[0].up = 1;

    int probes = duration * 10;
    std::string command = "{\"command\":1110,\"test_state\":201,\"qv_test_id\":1,\"test_type\":1,"
                          "\"target\":\"127.0.0.1\",\"interval\":1,\"timeout\":2,\"ping_restart_always\":false,"
                          "\"count\":" + std::to_string(probes) + "}";
    TestThreadData* record = testThreadDataInit(output, command.c_str(), list, state);
    auto* options = static_cast<pingOptions_t*>(std::calloc(1, sizeof(pingOptions_t)));
    if (record == nullptr || options == nullptr || getPingOptions(options, command.c_str()) != 0) return 1;
    std::vector<std::string> vector;
    if (setPingCommandV(&vector, options, 0, state) != 0) return 1;
    vector[0] = argv[1];
    vector[3] = "100";  // -i: ten probes a second

    // The output buffer is drained as the link writer would drain it.
    bool done = false;
    std::thread consumer([&] {
        pthread_mutex_lock(&output->mutex);
        while (sharedBufferWait(output, nullptr, &done) == 0) {
            sharedBufferTake(output);
            sharedBufferRelease(output);
        }
        pthread_mutex_unlock(&output->mutex);
    });
    int sequence = 0;
    unsigned char stop = 0;
    int lastCode = 0;
    double agentBefore = cpu(RUSAGE_SELF);
    uint64_t start = getEpoch();
    runPingCommand(options, record->node, 1, &sequence, &stop, &vector, output, &lastCode, nullptr, state);
    uint64_t elapsed = getEpoch() - start;
    pthread_mutex_lock(&output->mutex);
    done = true;
    pthread_cond_broadcast(&output->new_data_cond);
    pthread_mutex_unlock(&output->mutex);
    consumer.join();
    double agent = cpu(RUSAGE_SELF) - agentBefore;
    double tool = cpu(RUSAGE_CHILDREN);
    int results = sequence;
    std::printf("ping at 10 probes/s for %.1f s: %d results (last code %d)\n", static_cast<double>(elapsed) / 1000.0,
                results, lastCode);
    std::printf("agent CPU: %.3f s in all, %.1f us per result\n", agent, results > 0 ? agent * 1e6 / results : 0.0);
    std::printf("tool CPU:  %.3f s in all, %.1f us per probe\n", tool, results > 0 ? tool * 1e6 / results : 0.0);
    freePingOptions(options);
    deleteTestStateListNode(record);
    testStateListDestroy(list);
    sharedBufferDestroy(output);
    globalThreadStateDestroy(state);
    return 0;
}
