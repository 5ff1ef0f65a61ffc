// The WiFi scanner's escaped quotation marks turned into apostrophes: the first byte
// gives the destination's size (0 to 255), exactly allocated, so a write past it is
// caught. A copy that succeeds is terminated and no longer than its source.

#include <cstring>
#include <memory>
#include <string>

#include "core/utilities.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    size_t destinationSize = input.byte();
    std::string source(input.rest());
    std::unique_ptr<char[]> destination(new char[destinationSize]);
    int result = replaceEncodedChars(destination.get(), source.c_str(), destinationSize, "fuzz");
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0) {
        FUZZ_CHECK(fuzzTerminated(destination.get(), destinationSize));
        FUZZ_CHECK(std::strlen(destination.get()) <= std::strlen(source.c_str()));
    }
    return 0;
}
