#pragma once

// The server's messages on their way to the router. A transport reader puts each one into
// inputBuffer and, while the buffer is full, waits for room as long as the router (the
// buffer's consumer) runs and the reader's link lasts: nothing the server sends is
// dropped for want of a slot, and TCP's own flow control holds the server back meanwhile.

struct SharedBuffer;

struct ServerInput {
    SharedBuffer* buffer;    // inputBuffer
    const char* readerName;  // names the reader in its log lines
    // True once the agent stops or the reader's link has ended: a message still waiting
    // for room is then given up. Asked with inputBuffer's mutex held, in turns of at most
    // a second, so it may take only the global state's own locks.
    bool (*linkEnded)(void* context);
    void* context;
    bool waitLogged;  // the current burst's long wait has been logged
};

// Puts one server message into inputBuffer, waiting for room. A wait of more than a
// second is logged once a burst; a burst ends when a message finds room at once.
// 0 queued; 1 not queued because the agent stops, the link ended or the router has ended
// (logged with the message's command code); -1 a failure of the insertion (the caller
// logs it).
int queueServerMessage(ServerInput* input, const char* text);
