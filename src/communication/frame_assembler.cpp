#include "communication/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "communication/wire_protocol.h"
#include "core/logging.h"

void frameAssemblerReset(FrameAssembler* a) {
    a->prefixHeld = 0;
    a->inPayload = false;
    a->frameLength = 0;
    a->payloadHeld = 0;
    a->skip = 0;
}

namespace {

void logBadPrefix(const char* prefix, const char* callerName) {
    char shown[FRAME_PREFIX_DIGITS + 1];
    for (int i = 0; i < FRAME_PREFIX_DIGITS; ++i) {
        unsigned char c = static_cast<unsigned char>(prefix[i]);
        shown[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    shown[FRAME_PREFIX_DIGITS] = '\0';
    logPrint(0, "*%s: invalid frame length prefix \"%s\"\n", callerName, shown);
}

}  // namespace

FrameFeedResult frameAssemblerFeed(FrameAssembler* a, const char* data, int n, FrameSink sink, void* context,
                                   const char* callerName) {
    // Only the first frame completed in this read can have begun in an earlier one.
    int path = a->inPayload ? (a->payloadHeld > 0 ? 1 : 2) : (a->prefixHeld > 0 ? 2 : 3);
    int p = 0;
    while (p < n) {
        if (a->skip > 0) {
            int dropped = static_cast<int>(std::min<long>(a->skip, n - p));
            a->skip -= dropped;
            p += dropped;
            path = 3;
            continue;
        }
        if (!a->inPayload) {
            int take = std::min(n - p, FRAME_PREFIX_DIGITS - a->prefixHeld);
            std::memcpy(a->prefix + a->prefixHeld, data + p, static_cast<size_t>(take));
            a->prefixHeld += take;
            p += take;
            if (a->prefixHeld < FRAME_PREFIX_DIGITS) break;
            a->prefix[FRAME_PREFIX_DIGITS] = '\0';
            int length = parseFrameLength(a->prefix, 0);
            a->prefixHeld = 0;
            if (length < 0) {
                logBadPrefix(a->prefix, callerName);
                frameAssemblerReset(a);
                return FRAME_FEED_BAD_PREFIX;
            }
            if (length > FRAME_LENGTH_MAX) {
                logPrint(0, "*%s: frame length %d above %d, skipping its payload\n", callerName, length,
                         FRAME_LENGTH_MAX);
                a->skip = length;
                continue;
            }
            a->inPayload = true;
            a->frameLength = length;
            a->payloadHeld = 0;
        }
        int take = std::min(n - p, a->frameLength - a->payloadHeld);
        std::memcpy(a->frame + a->payloadHeld, data + p, static_cast<size_t>(take));
        a->payloadHeld += take;
        p += take;
        if (a->payloadHeld < a->frameLength) break;
        a->frame[a->frameLength] = '\0';
        a->inPayload = false;
        if (sink(context, a->frame, a->frameLength, path) != 0) {
            logPrint(0, "*%s: insertData%d failed\n", callerName, path);
        }
        a->payloadHeld = 0;
        path = 3;
    }
    return FRAME_FEED_OK;
}
