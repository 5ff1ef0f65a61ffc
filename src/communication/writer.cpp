#include "communication/writer.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <new>
#include <jansson.h>

#include "communication/wire_protocol.h"
#include "communication/tls.h"
#include "communication/websocket.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/lost_results.h"
#include "core/shared_buffer.h"
#include "core/thread_record.h"
#include "core/thread_support.h"
#include "core/utilities.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

constexpr int WAIT_SECONDS = 3;
constexpr int LOG_CHECK_TURNS = 102;
constexpr int REPLAY_END_WAITS = 12;
constexpr long CONNECTION_SEND_TURN_MS = 200;
constexpr int COMMAND_HEARTBEAT = 1301;
constexpr int COMMAND_TEST_RESULT = 1311;
constexpr int COMMAND_CONFIGURATION_STATE = 1312;
constexpr int COMMAND_TERMINAL_DATA = 1314;
constexpr int COMMAND_LOG_EVENT = 1315;
constexpr int TEST_TYPE_CAPTURE = 10;

// What differs between the two TCP writers.
struct WriterTexts {
    const char* name;
    const char* outageLine;        // a message taken while not in the sending state
    const char* sentLine;          // a message taken in the sending state (level 1)
    const char* ringEntry;
    const char* outageBeginsLine;  // the first message of an outage
    const char* writenFailed;
    const char* getsockoptFailed;
    const char* soErrorWas;
    const char* statFailed;
    const char* rotateCreateFailed[2];
    const char* unlockAfterWait;
    const char* unlockAfterWaitEnding;
    bool unlockAfterMessageWithError;  // "... failed (%d): %s\n" instead of unlock4
    bool broadcastWithError;
    bool endsWithReader;               // ends on CONNECTION_METHOD_TCP_ENDING too
    bool websocket;                    // delivers into wsOutBuffer, ends on CONNECTION_METHOD_TCP_FALLBACK
};

constexpr WriterTexts TCP_WRITE = {
    "tcpWrite",
    "%s: (bufferCount6: %d) %s\n",
    "%s: (bufferCount7: %d) %s\n",
    "%s: (bufferCount8: %d) %s",
    "%s: (bufferCount10: %d) %s\n",
    "*tcpWrite: writen failed",
    "*tcpWrite getsockopt failed",
    "*tcpWrite: SO_ERROR was ",
    "*tcpWrite: stat failed",
    {"*tcpWrite: pthread_create1 for rotateLogThread failed", "*tcpWrite: pthread_create2 for rotateLogThread failed"},
    "*%s: pthread_mutex_unlock1 failed\n",
    "*%s: pthread_mutex_unlock1 failed\n",
    false,
    false,
    false,
    false,
};

constexpr WriterTexts AGENT2SERVER_WRITE = {
    "agent2serverWrite",
    "%s: (bufferCount1: %d) %s\n",
    "%s: (bufferCount2: %d) %s\n",
    "%s: (bufferCount3: %d) %s",
    "%s: (bufferCount5: %d) %s\n",
    "*agent2serverWrite: writen failed",
    "*agent2serverWrite getsockopt failed",
    "*agent2serverWrite: SO_ERROR was ",
    "*agent2serverWrite: stat failed",
    {"*agent2serverWrite: pthread_create1 for rotateLogThread failed",
     "*agent2serverWrite: pthread_create2 for rotateLogThread failed"},
    "*%s: pthread_mutex_unlock3 failed\n",
    "*%s: pthread_mutex_unlock4 failed\n",
    true,
    true,
    true,
    false,
};

constexpr WriterTexts WEBSOCKET_WRITE = {
    "websocketWrite",
    "%s: (bufferCount1: %d) %s\n",
    "%s: (bufferCount2: %d) %s\n",
    "%s: (bufferCount3: %d) %s\n",
    "%s: (bufferCount5: %d) %s\n",
    "",
    "",
    "",
    "*websocketWrite: stat failed",
    {"*websocketWrite: pthread_create failed", "*websocketWrite: pthread_create failed"},
    "*%s: pthread_mutex_unlock1 failed\n",
    "*%s: pthread_mutex_unlock1 failed\n",
    false,
    false,
    false,
    true,
};

// One writer's state besides the outage record.
struct Writer {
    const WriterTexts* texts;
    SharedBuffer* output;
    LinkVariables* link;
    ChildThreadExit* readerExit;
    SharedBuffer* wsOut;               // the WebSocket writer's delivery buffer
    SharedBuffer* wsUnsent;            // what the WebSocket connection did not send
    const std::atomic<bool>* stop;     // the WebSocket writer's private stop flag
    GlobalThreadState* gts;
    OutageRecord* outage;
    bool prod;
    char rotateCommand[ROTATE_COMMAND_SIZE];
    RotationFlag* rotation;
    int turns;
    uint64_t windowStart;
    int lastWritenErrno;
    int lastSocketError;
};

struct timespec deadlineFromNow() { return monotonicDeadline(WAIT_SECONDS * 1000L); }

// A counter that cannot be read counts as a running replay: two replays must never run.
bool replayRunning(const Writer& w) {
    return w.outage->replayCounter != nullptr && getLostStringsThreadCounter(w.outage->replayCounter) != 0;
}

// The end condition of the writer (table of the writers).
int endReason(const Writer& w) {
    if (threadsMustStop(w.gts, w.texts->name)) return 1;
    if (w.texts->websocket && ((w.stop != nullptr && w.stop->load()) ||
                               getGlobalConnectionMethod(w.gts) == CONNECTION_METHOD_TCP_FALLBACK)) {
        return 2;
    }
    if (w.texts->endsWithReader && getGlobalConnectionState(w.gts) == CONNECTION_STATE_DISCONNECTED &&
        getGlobalConnectionMethod(w.gts) == CONNECTION_METHOD_TCP_ENDING) {
        return 2;
    }
    return 0;
}

// A whole message as the outage lines show it: terminal data only by its session and
// length, since it is what a user typed or saw.
const char* shownMessage(const char* message, int command, char* summary, size_t size) {
    if (command != COMMAND_TERMINAL_DATA) return message;
    json_error_t error;
    json_t* root = json_loads(std::strchr(message, '{') != nullptr ? std::strchr(message, '{') : message, 0, &error);
    json_t* session = root != nullptr ? json_object_get(root, "session_id") : nullptr;
    unsigned long long id = json_is_integer(session) ? static_cast<unsigned long long>(json_integer_value(session)) : 0;
    std::snprintf(summary, size, "terminal data (session_id: %llu, length: %zu)", id, std::strlen(message));
    json_decref(root);
    return summary;
}

// Raises the stop file to the message's timestamp.
void raiseStopFile(Writer& w, const char* message, const char* timestampFailure) {
    if (w.outage->stopFile == nullptr) return;
    uint64_t stored = 0;
    if (readTimestampFile(w.outage->stopFile, &stored) != 0) {
        logPrint(0, "*%s: readTimestampFile failed\n", w.texts->name);
        return;
    }
    uint64_t timestamp = 0;
    if (getTimestampJson(&timestamp, message) != 0) {
        logPrint(0, timestampFailure, w.texts->name);
        return;
    }
    if (stored < timestamp && writeTimestampFile(w.outage->stopFile, timestamp) != 0) {
        logPrint(0, "*%s: writeTimestampFile1 failed\n", w.texts->name);
    }
}

// The sending state ends with `message`: its timestamp opens the window, which goes
// into the start file unless a replay is running.
void beginOutage(Writer& w, const char* message, const char* timestampFailure, const char* writeFailure) {
    w.outage->sendingState.store(0);
    uint64_t timestamp = 0;
    if (getTimestampJson(&timestamp, message) != 0) {
        logPrint(0, timestampFailure, w.texts->name);
    } else {
        w.windowStart = timestamp;
    }
    if (w.outage->startFile != nullptr && !replayRunning(w) &&
        writeTimestampFile(w.outage->startFile, w.windowStart) != 0) {
        logPrint(0, writeFailure, w.texts->name);
    }
}

// A message that finds the agent unregistered (or its link replaced) is dropped; the
// first one of an outage opens the window.
void dropUnregistered(Writer& w, const char* message, int queued, int command) {
    if (w.outage->sendingState.load() != 1) return;
    char summary[96];
    logPrint(0, w.texts->outageBeginsLine, w.texts->name, queued, shownMessage(message, command, summary, sizeof summary));
    raiseStopFile(w, message, "*%s: getTimestampJson2 failed\n");
    beginOutage(w, message, "*%s: getTimestampJson3 failed\n", "*%s: writeTimestampFile1 failed\n");
}

void logWritenFailure(Writer& w, int error) {
    if (error != w.lastWritenErrno) {
        logPrint(error & 0xff, "%s", w.texts->writenFailed);
        w.lastWritenErrno = error;
    }
    if (error == EBADF) return;
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (getsockopt(w.link->fd.load(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
        logPrint(errno, "%s", w.texts->getsockoptFailed);
    } else if (socketError != w.lastSocketError) {
        logPrint(socketError & 0xff, "%s", w.texts->soErrorWas);
        w.lastSocketError = socketError;
    }
}

// A send failed: the reader reconnects and an outage begins.
void sendFailed(Writer& w, const char* message) {
    logPrint(0, "*%s: sending failed: the link is closed and built again\n", w.texts->name);
    if (w.readerExit != nullptr && setChildThreadExit(w.readerExit, 1) != 0) logPrint(0, "*%s: setChildThreadExit failed\n", w.texts->name);
    if (w.outage->sendingState.load() == 1) {
        beginOutage(w, message, "*%s: getTimestampJson1 failed\n", "*%s: writeTimestampFile2 failed\n");
    }
}

// The first delivery after an outage (or the writer's start) closes the window. The
// window ends before the delivered message, which went out; the stop file's message,
// the latest the outage took, always lies inside it, also when the clock was set back
// meanwhile (by the registration reply's time) and the delivered message's stamp is the
// earlier one.
void endOutage(Writer& w, const char* message) {
    uint64_t stop = 0;
    if (getTimestampJson(&stop, message) != 0) logPrint(0, "*%s: getTimestampJson3 failed\n", w.texts->name);
    if (w.outage->stopFile != nullptr) {
        uint64_t stored = 0;
        if (readTimestampFile(w.outage->stopFile, &stored) == 0 && stored > stop) stop = stored + 1;
        if (writeTimestampFile(w.outage->stopFile, 0) != 0) logPrint(0, "*%s: writeTimestampFile1 failed\n", w.texts->name);
    }
    // The stop goes in before the writer counts as sending again: a replay waiting for the
    // link must not resume with the previous window's stop and end before this outage.
    w.outage->windowStop.store(stop);
    w.outage->sendingState.store(1);
    if (w.outage->startFile != nullptr) {
        uint64_t start = 0;
        bool read = readTimestampFile(w.outage->startFile, &start) == 0;
        if (writeTimestampFile(w.outage->startFile, 0) != 0) logPrint(0, "*%s: writeTimestampFile3 failed\n", w.texts->name);
        if (read && start != 0) w.windowStart = start;
    }
    int lostInterval = getGlobalLostInterval(w.gts);
    if (lostInterval <= 0) return;
    logPrint(LOG_LEVEL_VERBOSE, "%s: starttime: %llu, stoptime: %llu, lostInterval: %d msec\n", w.texts->name,
             static_cast<unsigned long long>(w.windowStart), static_cast<unsigned long long>(stop), lostInterval);
    if (!replayRunning(w) && w.windowStart != 0) {
        startLostStrings(w.outage, w.output, w.windowStart, lostInterval, w.gts);
    }
}

// Every turn counts; from the 102nd on, while sending and nothing else runs, the agent
// log's size is checked and a rotation started above 10 MiB.
void checkLogSize(Writer& w, int which) {
    ++w.turns;
    if (!w.prod || w.rotateCommand[0] == '\0' || w.rotation == nullptr || w.turns < LOG_CHECK_TURNS) return;
    if (replayRunning(w) || w.rotation->inProgress.load() != 0 || w.outage->sendingState.load() != 1) return;
    w.turns = 0;
    struct stat info;
    if (stat(w.outage->agentLogPath, &info) != 0) {
        logPrint(errno, "%s", w.texts->statFailed);
        return;
    }
    if (static_cast<uint64_t>(info.st_size) <= AGENT_LOG_ROTATE_BYTES) return;
    logPrint(0, which == 1 ? "%s: rotating1 with %s\n" : "%s: rotating2 with %s\n", w.texts->name, w.rotateCommand);
    w.rotation->inProgress.store(1);
    RotateLogThreadData* data = rotateLogThreadDataInit(w.rotateCommand, w.rotation, w.gts);
    if (data == nullptr) {
        logPrint(0, which == 1 ? "*%s: rotateLogThreadDataInit1 failed\n" : "*%s: rotateLogThreadDataInit2 failed\n",
                 w.texts->name);
        w.rotation->inProgress.store(0);
        return;
    }
    pthread_t thread;
    int rc = startCountedThread(w.gts, &thread, rotateLog, data, "rotateLog");
    if (rc != 0) {
        logPrint(rc & 0xff, "%s", w.texts->rotateCreateFailed[which - 1]);
        rotationFlagRelease(data->flag);
        std::free(data);
        w.rotation->inProgress.store(0);
    }
}

// Logs the message and keeps it in the ring (sending state), or records it in the stop
// file (outage). Returns its command.
int noteMessage(Writer& w, const char* message, int queued) {
    int command = -1;
    uint64_t timestamp = 0;
    int testType = -1;
    bool read = getCommandTimestampTestTypeJson(&command, &timestamp, &testType, message) == 0;
    if (w.outage->sendingState.load() != 1) {
        char summary[96];
        logPrint(0, w.texts->outageLine, w.texts->name, queued, shownMessage(message, command, summary, sizeof summary));
        raiseStopFile(w, message, "*%s: getTimestampJson1 failed\n");
        return command;
    }
    if (!read) {
        logPrint(0, "*%s:%d: getCommandTimestampTestTypeJson failed: %s\n", w.texts->name, __LINE__, message);
        return command;
    }
    if (testType == TEST_TYPE_CAPTURE || command == COMMAND_TERMINAL_DATA) return command;
    logPrint(LOG_LEVEL_VERBOSE, w.texts->sentLine, w.texts->name, queued, message);
    if (command == COMMAND_TEST_RESULT || command == COMMAND_HEARTBEAT || command == COMMAND_LOG_EVENT ||
        command == COMMAND_CONFIGURATION_STATE) {
        addLostStringsEntry(w.outage->ring, w.texts->ringEntry, w.texts->name, queued, message);
        // Entries too old for any later replay go, so that the ring holds only the last
        // minutes' messages rather than growing to its full count.
        if (!replayRunning(w)) pruneLostStringsEntries(w.outage->ring, LOST_STRINGS_KEEP_MS);
    }
    return command;
}

// A message that was not sent joins the outage: the first one opens it; each is logged
// with the outage lines (where the replay finds it) and raises the window's stop.
void joinOutage(Writer& w, const char* message, int queued, int command) {
    if (w.outage->sendingState.load() == 1) {
        dropUnregistered(w, message, queued, command);
        return;
    }
    char summary[96];
    logPrint(0, w.texts->outageLine, w.texts->name, queued, shownMessage(message, command, summary, sizeof summary));
    raiseStopFile(w, message, "*%s: getTimestampJson1 failed\n");
}

// Messages the WebSocket connection did not send (its send failed, or the connection
// ended before it, or the writer ended) join the outage, oldest first: logged with the
// outage lines (where the replay finds them) and inside the window. They were counted as
// delivered when they were queued for the connection. Each is taken out under the
// buffer's mutex and joined without it (joining rewrites the window's stop file), so the
// connection's hand-back never waits for that.
void joinUnsent(Writer& w, SharedBuffer* buffer) {
    if (buffer == nullptr) return;
    std::unique_ptr<char[]> message;
    for (;;) {
        int queued = 0;
        {
            LockGuard guard(&buffer->mutex, w.texts->name, __LINE__);
            if (!guard.held() || buffer->count <= 0) return;
            if (message == nullptr) {
                message.reset(new (std::nothrow) char[SHARED_BUFFER_SLOT_SIZE]);
                if (message == nullptr) {
                    logPrint(0, "*%s:%d: malloc failed\n", w.texts->name, __LINE__);
                    return;
                }
            }
            queued = buffer->count - 1;
            const char* slot = sharedBufferTake(buffer);
            size_t length = strnlen(slot, SHARED_BUFFER_SLOT_SIZE - 1);
            std::memcpy(message.get(), slot, length);
            message[length] = '\0';
            sharedBufferRelease(buffer);
        }
        int command = -1;
        getCommand(&command, message.get());
        joinOutage(w, message.get(), queued, command);
    }
}

// Queues the message for the WebSocket connection `link` (websocketOpenLink when the
// message was taken), waiting while wsOutBuffer is full. False, with nothing queued,
// when that connection has ended by then (whatever connection is open now), or the
// writer must end, or the agent is no longer registered: the message then belongs to the
// outage.
bool queueOnConnection(Writer& w, const char* message, uint64_t link) {
    LockGuard guard(&w.wsOut->mutex, w.texts->name, __LINE__);
    if (!guard.held()) return false;
    for (;;) {
        if (link == 0 || websocketOpenLinkLocked() != link) return false;
        if (w.wsOut->count < w.wsOut->capacity) break;
        if (endReason(w) != 0 || getGlobalAgentRegistered(w.gts) != 1) return false;
        struct timespec deadline = monotonicDeadline(1000);
        int rc = waitConditionUntil(&w.wsOut->new_space_cond, &w.wsOut->mutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) {
            logPrint(0, "*%s:%d: pthread_cond_timedwait failed: %s\n", w.texts->name, __LINE__, std::strerror(rc));
        }
    }
    // There is room: only a failed signal can go wrong, and the message is queued anyway.
    if (sharedBufferPut(w.wsOut, message, w.texts->name) != 0) logPrint(0, "%s: insertData failed\n", w.texts->name);
    guard.setLine(__LINE__);
    guard.unlock();
    // The connection's service loop sleeps until something happens: this message. Each
    // message wakes it, so that a wake that went astray is made good by the next one.
    wakeLinkService();
    return true;
}

// One message, handled without the buffer's mutex; its slot stays counted (so no
// producer fills it) until the writer releases it. `queued`: the messages behind it.
// False when the link did not take it (no link, not registered, a failed send): the
// message joined the outage.
bool handleMessage(Writer& w, char* message, int queued) {
    if (queued > OUTPUT_BUFFER_HIGH_WATER && w.outage->fillWarning.load() == 0) {
        logPrint(0, "*%s: output buffer more than %.2f%% full (%d/%d)\n", w.texts->name, 70.00, queued,
                 SHARED_BUFFER_SLOTS);
        w.outage->fillWarning.store(1);
    } else if (queued <= OUTPUT_BUFFER_LOW_WATER && w.outage->fillWarning.load() == 1) {
        logPrint(0, "*%s: output buffer lower than %.2f%% full (%d/%d)\n", w.texts->name, 20.00, queued,
                 SHARED_BUFFER_SLOTS);
        w.outage->fillWarning.store(0);
    }

    // A WebSocket link that went down since the last delivery makes this message the
    // first of an outage.
    if (w.texts->websocket && w.outage->sendingState.load() == 1) {
        int connection = getGlobalConnectionState(w.gts);
        if (connection < 0) logPrint(0, "*%s: getGlobalConnectionState failed\n", w.texts->name);
        if ((connection < 0 || connection == CONNECTION_STATE_DISCONNECTED) && setGlobalAgentRegistered(w.gts, 0) != 0) {
            logPrint(0, "*%s: setGlobalAgentRegistered failed\n", w.texts->name);
        }
    }
    // The connection this message is meant for, noted before the registration is read:
    // a connection that ends from here on cannot take it. What the connection did not
    // send is older than this message: it opens the outage first. A failed send, and a
    // connection that ended, hand their messages back before the connection is marked
    // ended, so one found ended here has handed them back.
    uint64_t link = 0;
    if (w.texts->websocket) {
        link = websocketOpenLink(w.wsOut);
        joinUnsent(w, w.wsUnsent);
    }

    int command = noteMessage(w, message, queued);

    int registered = getGlobalAgentRegistered(w.gts);
    uint64_t generation = announcedLinkGeneration(w.gts);
    if (registered == 0) {
        // A connection that ended since has handed back older messages: they go first.
        if (w.texts->websocket) joinUnsent(w, w.wsUnsent);
        dropUnregistered(w, message, queued, command);
        return false;
    }
    if (registered != 1) return false;

    if (w.texts->websocket) {
        // The WebSocket callback sends it as one text message. While wsOutBuffer is full
        // the writer waits for the callback to make room; a connection that ends
        // meanwhile makes the message part of the outage.
        if (!queueOnConnection(w, message, link)) {
            // What the ended connection held is older than this message: it goes first.
            joinUnsent(w, w.wsUnsent);
            joinOutage(w, message, queued, command);
            return false;
        }
        if (w.outage->sendingState.load() != 1) endOutage(w, message);
        return true;
    }

    // A text too long to frame is dropped; the link itself is fine.
    if (prependLength(message, SHARED_BUFFER_SLOT_SIZE) != 0) {
        logPrint(0, "*%s: prependLength failed\n", w.texts->name);
        return true;
    }
    int writeErrno = 0;
    int sent = writeOnLink(w.link, message, std::strlen(message), generation, &writeErrno, w.gts);
    if (sent == LINK_WRITE_STALE) {
        dropUnregistered(w, message, queued, command);
        return false;
    }
    if (sent < 1) {
        if (sent < 0 && writeErrno != 0) logWritenFailure(w, writeErrno);
        sendFailed(w, message);
        return false;
    }
    if (w.outage->sendingState.load() != 1) endOutage(w, message);
    return true;
}

// A message the writer no longer tries to send joins the outage, as any unsent message
// does (where the replay finds it).
void keepForLater(Writer& w, const char* message, int queued) {
    int command = -1;
    uint64_t timestamp = 0;
    int testType = -1;
    (void)getCommandTimestampTestTypeJson(&command, &timestamp, &testType, message);
    joinOutage(w, message, queued, command);
}

// The WebSocket connection sends what the writer queued for it: waits until it has taken
// all of it, or it has ended, or `deadline` (getMonotonicMs) has passed. What it leaves
// joins the outage when the writer ends.
void waitForConnectionToSend(Writer& w, uint64_t deadline) {
    LockGuard guard(&w.wsOut->mutex, w.texts->name, __LINE__);
    if (!guard.held()) return;
    uint64_t link = websocketOpenLinkLocked();
    while (w.wsOut->count > 0 && link != 0 && websocketOpenLinkLocked() == link) {
        uint64_t now = getMonotonicMs();
        if (now >= deadline) break;
        long turn = static_cast<long>(std::min<uint64_t>(deadline - now, CONNECTION_SEND_TURN_MS));
        struct timespec until = monotonicDeadline(turn);
        int rc = waitConditionUntil(&w.wsOut->new_space_cond, &w.wsOut->mutex, &until);
        if (rc != 0 && rc != ETIMEDOUT) {
            logPrint(0, "*%s:%d: pthread_cond_timedwait failed: %s\n", w.texts->name, __LINE__, std::strerror(rc));
        }
    }
}

// At an orderly stop (the tests have ended by then) the messages already queued go out
// before the writer ends, for as long as the link takes them and within
// WRITER_DRAIN_BOUND_MS; those left when the link fails or the bound has passed join the
// outage. Messages queued after the drain began are not taken. Entered and left with
// the buffer's mutex held; false when it could not be taken again.
bool drainAtStop(Writer& w, LockGuard& guard) {
    const char* name = w.texts->name;
    SharedBuffer* output = w.output;
    int queuedAtStop = output->count > 0 ? output->count : 0;
    uint64_t deadline = getMonotonicMs() + WRITER_DRAIN_BOUND_MS;
    // The link's waits hold on through the stop until the drain's own bound.
    StopGrace keepLink(WRITER_DRAIN_BOUND_MS);
    if (queuedAtStop > 0) logPrint(0, "%s: agent stopping: sending the %d queued messages\n", name, queuedAtStop);
    bool sending = true;
    int sent = 0;
    for (int left = queuedAtStop; left > 0 && output->count > 0; --left) {
        int queued = output->count - 1;
        char* message = sharedBufferTake(output);
        if (guard.unlock() != 0) logPrint(0, "*%s: pthread_mutex_unlock2 failed\n", name);
        if (sending && getMonotonicMs() >= deadline) {
            logPrint(0, "*%s: agent stopping: %d queued messages not sent within %ld ms\n", name, left, WRITER_DRAIN_BOUND_MS);
            sending = false;
        }
        if (sending) {
            sending = handleMessage(w, message, queued);
            if (sending) ++sent;
        } else {
            keepForLater(w, message, queued);
        }
        if (guard.relock() != 0) {
            logPrint(0, "*%s: pthread_mutex_lock2 failed\n", name);
            return false;
        }
        int rc = sharedBufferRelease(output);
        if (rc != 0) logPrint(0, "*%s: pthread_cond_broadcast failed\n", name);
    }
    // The WebSocket connection still has to send what it was given; the connection's
    // thread keeps serving it until this writer has ended.
    if (w.texts->websocket) {
        if (guard.unlock() != 0) logPrint(0, "*%s: pthread_mutex_unlock2 failed\n", name);
        waitForConnectionToSend(w, deadline);
        if (guard.relock() != 0) {
            logPrint(0, "*%s: pthread_mutex_lock2 failed\n", name);
            return false;
        }
    }
    if (queuedAtStop > 0) logPrint(0, "%s: agent stopping: %d of %d queued messages sent\n", name, sent, queuedAtStop);
    return true;
}

void endWriter(Writer& w) {
    const char* name = w.texts->name;
    joinUnsent(w, w.wsUnsent);
    joinUnsent(w, w.wsOut);
    if (setChildThreadExit(w.outage->replayStop, 1) != 0) logPrint(0, "*%s: setChildThreadExit lostStrings failed\n", name);
    for (int wait = 0; wait < REPLAY_END_WAITS && replayRunning(w); ++wait) {
        struct timespec second = {1, 0};
        while (nanosleep(&second, &second) != 0 && errno == EINTR) {
        }
    }
    if (w.readerExit != nullptr && setChildThreadExit(w.readerExit, 1) != 0) {
        logPrint(0, "*%s: setChildThreadExit failed\n", name);
    }
    outageRecordRelease(w.outage, name);
    rotationFlagRelease(w.rotation);
    leaveCountedThread(w.gts, name);
    logPrint(0, "%s: exiting...\n", name);
}

void runWriter(Writer& w, const char* environment) {
    const WriterTexts* texts = w.texts;
    const char* name = texts->name;
    w.prod = std::strcmp(environment, "prod") == 0;
    if (w.prod) chooseAgentLogRotateCommand(w.rotateCommand, sizeof w.rotateCommand, name);
    w.outage = outageRecordInit(name, w.prod);
    w.rotation = rotationFlagNew();
    if (w.outage == nullptr) {
        rotationFlagRelease(w.rotation);
        leaveCountedThread(w.gts, name);
        logPrint(0, "%s: exiting...\n", name);
        return;
    }

    struct timespec deadline = deadlineFromNow();
    SharedBuffer* output = w.output;
    // While this writer takes messages, producers that must not lose output wait for
    // room instead of dropping; they are let go when it ends.
    struct ConsumerAttachment {
        SharedBuffer* buffer;
        explicit ConsumerAttachment(SharedBuffer* b) : buffer(b) { sharedBufferAttachConsumer(buffer, true); }
        ~ConsumerAttachment() { sharedBufferAttachConsumer(buffer, false); }
        ConsumerAttachment(const ConsumerAttachment&) = delete;
        ConsumerAttachment& operator=(const ConsumerAttachment&) = delete;
    } attachment(output);
    // Failures are logged here, each with the text of its place.
    LockGuard guard(&output->mutex, name, __LINE__, LOCK_SILENT);
    if (!guard.held()) {
        logPrint(0, "*%s: pthread_mutex_lock1 failed\n", name);
        endWriter(w);
        return;
    }
    for (;;) {
        if (output->count < 0) {
            logPrint(0, "*%s: outputBuffer->count < 0 (%d). Resetting to 0...\n", name, output->count);
            output->count = 0;
        }
        int ended = 0;
        while (output->count == 0) {
            // The shutdown sets the stop and then wakes this wait (under the mutex), so an
            // idle writer ends at once instead of at its deadline; so does the WebSocket
            // writer's own stop.
            if (threadsMustStop(w.gts, name)) {
                ended = 1;
                break;
            }
            if (w.stop != nullptr && w.stop->load()) {
                ended = 2;
                break;
            }
            int rc = waitConditionUntil(&output->new_data_cond, &output->mutex, &deadline);
            if (rc == ETIMEDOUT) {
                ended = endReason(w);
                if (ended != 0) break;
                deadline = deadlineFromNow();
                checkLogSize(w, 1);
                // An idle writer still records an outage that a failed send began; not
                // holding outputBuffer's mutex, which producers and the shutdown's
                // wake-up need meanwhile.
                if (w.wsUnsent != nullptr) {
                    if (guard.unlock() != 0) logPrint(0, "*%s: pthread_mutex_unlock2 failed\n", name);
                    joinUnsent(w, w.wsUnsent);
                    if (guard.relock() != 0) {
                        logPrint(0, "*%s: pthread_mutex_lock2 failed\n", name);
                        endWriter(w);
                        return;
                    }
                }
            } else if (rc != 0) {
                logPrint(0, "*%s: pthread_cond_timedwait failed\n", name);
            }
        }
        // Messages queued when the agent stops go out before the writer ends.
        if (ended == 0 && threadsMustStop(w.gts, name)) ended = 1;
        if (ended == 1 && !drainAtStop(w, guard)) break;
        if (ended != 0) {
            if (guard.unlock() != 0) logPrint(0, ended == 1 ? texts->unlockAfterWait : texts->unlockAfterWaitEnding, name);
            break;
        }

        // The slot stays counted, so no producer can fill it, while the message is sent
        // without the mutex: producers never wait for the link.
        int queued = output->count - 1;
        char* message = sharedBufferTake(output);
        if (guard.unlock() != 0) logPrint(0, "*%s: pthread_mutex_unlock2 failed\n", name);
        handleMessage(w, message, queued);
        if (guard.relock() != 0) {
            logPrint(0, "*%s: pthread_mutex_lock2 failed\n", name);
            break;
        }

        int rc = sharedBufferRelease(output);
        if (rc != 0) {
            if (texts->broadcastWithError) {
                logPrint(0, "*%s: pthread_cond_broadcast failed (%d): %s\n", name, rc, std::strerror(rc));
            } else {
                logPrint(0, "*%s: pthread_cond_broadcast failed\n", name);
            }
        }
        int reason = endReason(w);
        if (reason == 1 && !drainAtStop(w, guard)) break;
        if (reason != 0) {
            if (guard.unlock() != 0) {
                if (texts->unlockAfterMessageWithError) {
                    logPrint(0, "*%s: pthread_mutex_unlock failed (%d): %s\n", name, guard.error(),
                             std::strerror(guard.error()));
                } else {
                    logPrint(0, "*%s: pthread_mutex_unlock4 failed\n", name);
                }
            }
            break;
        }
        checkLogSize(w, 2);
    }
    endWriter(w);
}

WriterThreadData* writerThreadDataInit(const char* name, const char* mallocFailed, SharedBuffer* outputBuffer,
                                       LinkVariables* link, const char* environment, ChildThreadExit* readerExit,
                                       GlobalThreadState* globalThreadState) {
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "*%s: environment input argument is NULL or empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<WriterThreadData>(mallocFailed);
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->link = link;
    (void)Strncpy(data->environment, environment, sizeof data->environment, name);  // main's has this size
    data->readerExit = readerExit;
    data->globalThreadState = globalThreadState;
    return data;
}

}  // namespace

WriterThreadData* agent2serverWriteThreadDataInit(SharedBuffer* outputBuffer, LinkVariables* link,
                                                  const char* environment, ChildThreadExit* readerExit,
                                                  GlobalThreadState* globalThreadState) {
    return writerThreadDataInit("agent2serverWriteThreadDataInit", "*agent2serverWriteThreadDataInit: malloc failed",
                                outputBuffer, link, environment, readerExit, globalThreadState);
}

WriterThreadData* tcpWriteThreadDataInit(SharedBuffer* outputBuffer, LinkVariables* link, const char* environment,
                                         ChildThreadExit* readerExit, GlobalThreadState* globalThreadState) {
    return writerThreadDataInit("tcpWriteThreadDataInit", "*tcpWriteThreadDataInit: malloc failed", outputBuffer,
                                link, environment, readerExit, globalThreadState);
}

namespace {

void runTcpWriter(const WriterTexts* texts, WriterThreadData* data) {
    logPrint(0, "%s: started!!\n", texts->name);
    Writer w = {};
    w.texts = texts;
    w.output = data->outputBuffer;
    w.link = data->link;
    w.readerExit = data->readerExit;
    w.gts = data->globalThreadState;
    char environment[ENVIRONMENT_SIZE];
    std::memcpy(environment, data->environment, sizeof environment);
    if (environment[0] == '\0') logPrint(0, "*%s: threadData->environment is NULL or empty\n", texts->name);
    std::free(data);
    runWriter(w, environment);
}

}  // namespace

void* agent2serverWrite(void* arg) {
    runTcpWriter(&AGENT2SERVER_WRITE, static_cast<WriterThreadData*>(arg));
    return nullptr;
}

void* tcpWrite(void* arg) {
    runTcpWriter(&TCP_WRITE, static_cast<WriterThreadData*>(arg));
    return nullptr;
}

WebsocketWriteThreadData* websocketWriteThreadDataInit(SharedBuffer* outputBuffer, SharedBuffer* wsOutBuffer,
                                                       SharedBuffer* wsUnsentBuffer, const char* environment,
                                                       const std::atomic<bool>* stop,
                                                       GlobalThreadState* globalThreadState) {
    const char* name = "websocketWriteThreadDataInit";
    if (environment == nullptr || environment[0] == '\0') {
        logPrint(0, "*%s: environment input argument is NULL or empty\n", name);
        return nullptr;
    }
    auto* data = newThreadRecord<WebsocketWriteThreadData>("*websocketWriteThreadDataInit: malloc failed");
    if (data == nullptr) return nullptr;
    data->outputBuffer = outputBuffer;
    data->wsOutBuffer = wsOutBuffer;
    data->wsUnsentBuffer = wsUnsentBuffer;
    (void)Strncpy(data->environment, environment, sizeof data->environment, name);  // main's has this size
    data->globalThreadState = globalThreadState;
    data->stop = stop;
    return data;
}

void* websocketWrite(void* arg) {
    auto* data = static_cast<WebsocketWriteThreadData*>(arg);
    logPrint(0, "%s: started!!\n", WEBSOCKET_WRITE.name);
    Writer w = {};
    w.texts = &WEBSOCKET_WRITE;
    w.output = data->outputBuffer;
    w.wsOut = data->wsOutBuffer;
    w.wsUnsent = data->wsUnsentBuffer;
    w.stop = data->stop;
    w.gts = data->globalThreadState;
    char environment[ENVIRONMENT_SIZE];
    std::memcpy(environment, data->environment, sizeof environment);
    if (environment[0] == '\0') logPrint(0, "*%s: threadData->environment is empty\n", WEBSOCKET_WRITE.name);
    std::free(data);
    runWriter(w, environment);
    return nullptr;
}
