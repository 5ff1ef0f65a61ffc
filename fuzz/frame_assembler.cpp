// The server's byte stream cut into frames, split into reads anywhere: the first input
// byte gives the number of cuts (0 to 15), the next ones where they fall. Every read is
// its own allocation of exactly its size, so a read past it is caught. A split must not
// change the frames delivered; each frame stays within the limit and is terminated.
// Every frame delivered is then framed the agent's way (six digits) and read back.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "communication/frame_assembler.h"
#include "communication/wire_protocol.h"
#include "fuzz_support.h"

namespace {

int collect(void* context, const char* text, int length, int path) {
    FUZZ_CHECK(length >= 0 && length <= FRAME_LENGTH_MAX);
    FUZZ_CHECK(path >= 1 && path <= 3);
    FUZZ_CHECK(text[length] == '\0');
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, static_cast<size_t>(length));
    return 0;
}

std::vector<std::string> feed(FrameAssembler* assembler, const std::string& stream, const std::vector<size_t>& cuts) {
    frameAssemblerReset(assembler);
    std::vector<std::string> frames;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : stream.size();
        size_t n = to - from;
        std::unique_ptr<char[]> read(new char[n]);
        if (n > 0) std::memcpy(read.get(), stream.data() + from, n);
        FrameFeedResult result =
            frameAssemblerFeed(assembler, read.get(), static_cast<int>(n), collect, &frames, "fuzz");
        FUZZ_CHECK(result == FRAME_FEED_OK || result == FRAME_FEED_BAD_PREFIX);
        if (result == FRAME_FEED_BAD_PREFIX) break;  // the link starts a new session
        from = to;
    }
    return frames;
}

// The agent's framing of one frame's text, read back.
void reframe(const std::string& text) {
    static char buffer[MESSAGE_BUFFER_SIZE];
    if (text.size() >= sizeof buffer) return;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    size_t length = std::strlen(buffer);
    if (prependLength(buffer, sizeof buffer) != 0) {
        FUZZ_CHECK(std::strlen(buffer) == length);
        return;
    }
    FUZZ_CHECK(std::strlen(buffer) == length + 6);
    FUZZ_CHECK(buffer[0] == '0');
    FUZZ_CHECK(parseFrameLength(buffer, 1) == static_cast<int>(length));
    uint64_t timestamp = 0;
    getTimestampJson(&timestamp, buffer);
    int command = 0;
    int testType = 0;
    getCommandTimestampTestTypeJson(&command, &timestamp, &testType, buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static FrameAssembler* assembler = new FrameAssembler();
    FuzzInput input(data, size);
    std::vector<size_t> cuts = fuzzCuts(input);
    std::string stream(input.rest());

    std::vector<std::string> whole = feed(assembler, stream, {});
    std::vector<std::string> split = feed(assembler, stream, cuts);
    FUZZ_CHECK(whole == split);
    size_t delivered = 0;
    for (const std::string& frame : whole) delivered += frame.size() + FRAME_PREFIX_DIGITS;
    FUZZ_CHECK(delivered <= stream.size());
    for (const std::string& frame : whole) reframe(frame);
    // The server's framing as the timestamp reader takes it.
    uint64_t timestamp = 0;
    getTimestampJson(&timestamp, stream.c_str());
    return 0;
}
