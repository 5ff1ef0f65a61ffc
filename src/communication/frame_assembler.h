#pragma once

// Cuts the server's byte stream into frames: five ASCII digits giving the length of the
// JSON text that follows (0 to 32762). Frames may share a read and may be split
// anywhere across reads, the length prefix included.

#include <cstddef>

#include "communication/wire_protocol.h"

constexpr int FRAME_PREFIX_DIGITS = 5;
constexpr int FRAME_LENGTH_MAX = SERVER_FRAME_LENGTH_MAX;
constexpr size_t FRAME_BUFFER_SIZE = MESSAGE_BUFFER_SIZE;

// Receives one complete frame's text (NUL-terminated, `length` bytes). `path` tells how
// the frame arrived: 1 its payload began in an earlier read, 2 only its prefix did,
// 3 it lay whole in the current read. Returns 0, or non-zero when it could not be queued.
using FrameSink = int (*)(void* context, const char* text, int length, int path);

// The reassembly state of one link's session.
struct FrameAssembler {
    char prefix[FRAME_PREFIX_DIGITS + 1];  // length characters received so far
    int prefixHeld;                        // how many (0 to 5)
    bool inPayload;                        // the prefix is complete, the payload is coming
    int frameLength;                       // the payload's length
    int payloadHeld;                       // payload bytes received so far (in `frame`)
    long skip;                             // payload bytes of an oversized frame still to discard
    char frame[FRAME_BUFFER_SIZE];         // the payload, NUL-terminated when complete
};

enum FrameFeedResult {
    FRAME_FEED_OK = 0,
    FRAME_FEED_BAD_PREFIX = 1,  // a length prefix with a non-digit: the stream is lost
};

// Empties the assembler: nothing held, nothing to skip.
void frameAssemblerReset(FrameAssembler* assembler);

// Feeds `n` bytes of the stream. Every frame completed goes to `sink`; a frame longer
// than FRAME_LENGTH_MAX is logged (with `callerName`) and its payload discarded across
// reads, after which the stream goes on. FRAME_FEED_BAD_PREFIX (logged) leaves the
// assembler reset; the bytes after the bad prefix are not looked at.
FrameFeedResult frameAssemblerFeed(FrameAssembler* assembler, const char* data, int n, FrameSink sink,
                                   void* context, const char* callerName);
