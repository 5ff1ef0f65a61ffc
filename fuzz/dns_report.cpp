// dig's report as the DNS test reads it: the first byte gives dig's exit status, the
// second where the input splits into its output and its stderr. Every result carries
// one of the DNS test's codes and a value that is a JSON number, and the 1311 made of
// it parses as JSON; there is at most one result per line of the output, or one.

#include <jansson.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/shared_buffer.h"
#include "fuzz_support.h"
#include "tests/dns_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static SharedBuffer* buffer = sharedBufferInit();
    FuzzInput input(data, size);
    int status = input.byte();
    size_t split = input.byte();
    std::string rest(input.rest());
    split = std::min(split * 4, rest.size());
    std::string output = rest.substr(0, split);
    std::string errors = rest.substr(split);

    std::vector<DnsResult> results = dnsParseReport(output, errors, status, 1);
    static const std::set<int> codes{200, 294, 295, 297, 298, 299};
    size_t lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
    FUZZ_CHECK(!results.empty() && results.size() <= lines);
    for (const DnsResult& r : results) {
        FUZZ_CHECK(codes.count(r.code) == 1);
        FUZZ_CHECK(sendDNSResultCommand(buffer, 1, 2, 3, 4, r.value.c_str(), r.code, r.message.c_str()) == 0);
    }
    fuzzCheckQueuedJson(buffer);
    return 0;
}
