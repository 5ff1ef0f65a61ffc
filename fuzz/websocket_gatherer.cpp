// A server message gathered from the pieces the WebSocket library delivers: the first
// input byte gives the number of cuts (0 to 15), the next ones where they fall; each
// piece is its own allocation of exactly its size. A cut in one frame (remaining bytes
// still to come) or into continuation frames must not change what is delivered: the
// whole message when it fits in 32767 bytes, else nothing, and the next one clean.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "communication/websocket.h"
#include "fuzz_support.h"

namespace {

// Feeds the stream as one message; `asFragments`: the cuts are frame boundaries (the
// final flag on the last piece only), else reads of one frame (remaining bytes).
WebsocketGatherResult feed(WebsocketMessageGatherer* g, const std::string& stream, const std::vector<size_t>& cuts,
                           bool asFragments, std::string* message) {
    size_t from = 0;
    WebsocketGatherResult result = WS_GATHER_MORE;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : stream.size();
        size_t n = to - from;
        std::unique_ptr<char[]> piece(new char[n]);
        if (n > 0) std::memcpy(piece.get(), stream.data() + from, n);
        bool last = i == cuts.size();
        result = gatherWebsocketPiece(g, piece.get(), n, asFragments ? last : true, last ? 0 : stream.size() - to);
        FUZZ_CHECK(last || result == WS_GATHER_MORE);
        FUZZ_CHECK(g->length <= WEBSOCKET_MESSAGE_MAX);
        from = to;
    }
    if (result == WS_GATHER_COMPLETE) {
        FUZZ_CHECK(g->text[g->length] == '\0');
        message->assign(g->text, g->length);
        g->length = 0;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    static auto* gatherer = new WebsocketMessageGatherer();
    FuzzInput input(data, size);
    std::vector<size_t> cuts = fuzzCuts(input);
    std::string stream(input.rest());
    // A read that ends a frame's payload ends the frame: cuts fall inside the stream.
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](size_t cut) { return cut >= stream.size(); }), cuts.end());
    // Long messages past the limit: the stream repeated.
    if (!stream.empty() && stream[0] == 'L') {
        std::string longer;
        while (longer.size() <= WEBSOCKET_MESSAGE_MAX) longer += stream;
        stream = longer;
        cuts.push_back(stream.size() / 2);
        std::sort(cuts.begin(), cuts.end());
    }
    bool fits = stream.size() <= WEBSOCKET_MESSAGE_MAX;
    for (bool asFragments : {false, true}) {
        std::string message;
        WebsocketGatherResult result = feed(gatherer, stream, cuts, asFragments, &message);
        FUZZ_CHECK(result == (fits ? WS_GATHER_COMPLETE : WS_GATHER_DROPPED));
        if (fits) FUZZ_CHECK(message == stream);
        // The next message starts clean.
        std::string next;
        FUZZ_CHECK(feed(gatherer, "{}", {}, false, &next) == WS_GATHER_COMPLETE && next == "{}");
    }
    return 0;
}
