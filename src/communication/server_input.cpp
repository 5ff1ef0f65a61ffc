#include "communication/server_input.h"

#include "communication/wire_protocol.h"
#include "core/logging.h"
#include "core/shared_buffer.h"

namespace {

// A reader held up longer than this by a router that does not keep up says so.
constexpr long LONG_WAIT_MS = 1000;

}  // namespace

int queueServerMessage(ServerInput* input, const char* text) {
    RoomWait wait;
    wait.giveUp = input->linkEnded;
    wait.context = input->context;
    int rc = insertDataWaiting(input->buffer, text, &wait);
    if (wait.waitedMs == 0) {
        input->waitLogged = false;
    } else if (wait.waitedMs > LONG_WAIT_MS && !input->waitLogged) {
        logPrint(0, "*%s: inputBuffer full: reading from the server waited %ld ms for the router\n",
                 input->readerName, wait.waitedMs);
        input->waitLogged = true;
    }
    if (rc > 0) {
        int command = -1;
        if (getCommand(&command, text) != 0) command = -1;
        logPrint(0, "*%s: server message not queued, the agent stops or the link ended (command: %d)\n",
                 input->readerName, command);
    }
    return rc;
}
