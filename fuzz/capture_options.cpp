// The capture test's outside texts: a test command (the first piece, up to a NUL), the
// "cli_options" text it may carry (the second piece) and the output of "iw phy <phy>
// info" (the third). The parser fills a record whose arrays hold only channels and
// frequencies it accepts; accepted extra options never hold a character a shell acts on
// and always give a capture line in which every word is single-quoted.

#include <jansson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/capture_test.h"

namespace {

int noSixGHz(uint8_t* flag) {
    *flag = 0;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    std::vector<std::string> pieces = fuzzPieces(std::string_view(reinterpret_cast<const char*>(data), size));
    pieces.resize(3);

    auto* options = static_cast<captureOptions_t*>(std::calloc(1, sizeof(captureOptions_t)));
    json_t* root = json_loads(pieces[0].c_str(), JSON_DECODE_ANY, nullptr);
    int result = getCaptureOptionsOf(options, root, noSixGHz);
    json_decref(root);
    FUZZ_CHECK(result == 0 || result == 1);
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
        int frequency = 0;
        FUZZ_CHECK(options->channels[i] == 0 || getFrequencyFromChannel(options->channels[i], &frequency) == 0);
        FUZZ_CHECK(options->channels[i] == 0 || frequency < 5955);
        FUZZ_CHECK(options->frequencies[i] < 5955);
    }
    if (result == 0 && options->testId < 0) FUZZ_CHECK(false);
    freeCaptureOptions(options);

    std::vector<std::string> words;
    if (captureOptionsAccepted(pieces[1], &words)) {
        for (const std::string& word : words) {
            FUZZ_CHECK(!word.empty());
            FUZZ_CHECK(word.find_first_of(";`$'\"\\\n\r") == std::string::npos);
        }
        captureOptions_t line{};
        initializeCaptureOptions(&line);
        line.cliOptions = const_cast<char*>(pieces[1].c_str());
        std::string monitor, capture;
        if (setTcpdumpCommand(&monitor, &capture, "wlan0", &line) == 0) {
            FUZZ_CHECK(capture.size() < CAPTURE_COMMAND_SIZE);
            std::string quoted;
            for (const std::string& word : words) quoted += (quoted.empty() ? "'" : " '") + word + "'";
            FUZZ_CHECK(capture.find("-l " + quoted + " -w - | base64") != std::string::npos);
        }
    }
    phyInfoSupportsMonitor(pieces[2]);
    return 0;
}
