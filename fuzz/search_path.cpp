// The completion of a PATH value with the standard system directories: what it held
// comes first and unchanged, every standard directory is in the result, and completing
// a completed value changes nothing.

#include <algorithm>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> found;
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        found.push_back(path.substr(start, colon - start));
        if (colon == std::string::npos) return found;
        start = colon + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    FuzzInput input(data, size);
    bool unset = input.byte() % 8 == 0;
    std::string given(input.rest());
    given = given.substr(0, given.find('\0'));  // an environment value ends at its first NUL

    std::string completed = completedSearchPath(unset ? nullptr : given.c_str());
    if (!unset && !given.empty()) {
        FUZZ_CHECK(completed.compare(0, given.size(), given) == 0);
        FUZZ_CHECK(completed.size() == given.size() || completed[given.size()] == ':');
    }
    std::vector<std::string> directories = entries(completed);
    for (const char* standard : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        FUZZ_CHECK(std::find(directories.begin(), directories.end(), standard) != directories.end());
    }
    FUZZ_CHECK(completedSearchPath(completed.c_str()) == completed);
    return 0;
}
