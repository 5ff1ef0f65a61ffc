// The traceroute tool's output as the traceroute test reads it, in reads split
// anywhere: the first bytes give the queries per hop, the hop max, the mode and the
// exit status, then the cuts. No hop list passes its bounds, every result is one of the
// test's codes, every result message is valid JSON, and a hop line is read or refused
// as corrupt with its numbers within their bounds.

#include <jansson.h>

#include <set>
#include <string>
#include <vector>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "../test/unit/output_messages.h"
#include "tests/tracert_test.h"

namespace {

const std::set<int> CODES = {400, 485, 487, 488, 489, 490, 492, 493, 494, 495, 497, 498, 499};

void checkMessage(SharedBuffer* buffer, const TracertResult& r, int queries) {
    int sent = sendTracertResultCommand(buffer, 4, 1, 2, 3, 4, r.hops.data(), queries, static_cast<int>(r.hops.size()),
                                        r.code, r.message.c_str());
    std::vector<std::string> messages = takeQueuedMessages(buffer);
    FUZZ_CHECK(messages.size() == (sent == 0 ? 1u : 0u));
    for (const std::string& message : messages) {
        json_t* root = json_loads(message.c_str(), 0, nullptr);
        FUZZ_CHECK(json_is_object(root));
        FUZZ_CHECK(json_array_size(json_object_get(root, "value")) == (r.code == 400 || r.code == 494 ? r.hops.size() : 0));
        json_decref(root);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int queries = input.byte() % 8;
    int hopMax = input.byte() % 34;
    bool accumulating = input.byte() % 2 == 1;
    int status = input.byte();
    std::vector<size_t> cuts = fuzzCuts(input);
    std::string output(input.rest());

    TracertReader reader;
    tracertReaderInit(&reader, queries, hopMax, accumulating, 1);
    std::vector<TracertResult> results;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size() && !reader.ended; ++i) {
        size_t to = i < cuts.size() ? cuts[i] : output.size();
        tracertHandleRead(&reader, std::string_view(output).substr(from, to - from), &results);
        from = to;
        FUZZ_CHECK(reader.partial.size() <= TRACERT_LINE_MAX);
        FUZZ_CHECK(reader.hops.size() <= TRACERT_HOPS_MAX);
        FUZZ_CHECK(fuzzTerminated(reader.targetAddress, sizeof reader.targetAddress));
    }
    tracertHandleEnd(&reader, status, &results);
    for (const TracertResult& r : results) {
        FUZZ_CHECK(CODES.count(r.code) == 1);
        FUZZ_CHECK(r.hops.size() <= TRACERT_HOPS_MAX);
        for (const TracertHop& hop : r.hops) {
            for (int q = 0; q < TRACERT_QUERIES_MAX; ++q) {
                FUZZ_CHECK(fuzzTerminated(hop.address[q], TRACERT_ADDRESS_SIZE));
                FUZZ_CHECK(fuzzTerminated(hop.host[q], TRACERT_HOST_SIZE));
                FUZZ_CHECK(fuzzTerminated(hop.errorFlag[q], TRACERT_FLAG_SIZE));
            }
        }
        checkMessage(buffer, r, queries);
    }

    // Each line alone, as the hop line parser takes it.
    for (const std::string& line : fuzzPieces(output)) {
        TracertHop hop{};
        int parsed = parseTracrtLine(&hop, line.c_str(), queries);
        FUZZ_CHECK(parsed == 0 || parsed == 1);
        FUZZ_CHECK(hop.hop >= 0 && hop.hop <= TRACERT_HOP_NUMBER_MAX);
        for (int q = 0; q < TRACERT_QUERIES_MAX; ++q) {
            FUZZ_CHECK(fuzzTerminated(hop.address[q], TRACERT_ADDRESS_SIZE));
            FUZZ_CHECK(q < (queries < 1 ? 1 : queries) || hop.address[q][0] == '\0');
            FUZZ_CHECK(hop.mtu[q] >= 0 && hop.mtu[q] <= TRACERT_MTU_MAX);
        }
    }
    return 0;
}
