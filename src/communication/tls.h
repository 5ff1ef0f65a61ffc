#pragma once

// The server link under the socket mutex: the TLS client context, the connect of one
// socket with its handshake, the close, the TLS reads and writes, the write of a frame
// on the link in place, and the TLS error reporting. A link is two variables its reader thread owns, the descriptor and
// the TLS session; the reader's writer thread reaches them through pointers.

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "communication/socket.h"

struct GlobalThreadState;

inline constexpr const char* CA_FILE_AGENT = "/etc/quorvia/quorvia-agent.pem";
inline constexpr const char* CA_FILE_SYSTEM = "/etc/ssl/certs/quorvia.pem";

// A read takes at most this many bytes into a buffer one larger.
constexpr int LINK_READ_SIZE = 511;
constexpr int LINK_READ_BUFFER_SIZE = 512;

// The reader's link variables. The descriptor is atomic because the writer reads it
// while the reader reconnects; the session is only changed under the socket mutex.
struct LinkVariables {
    std::atomic<int> fd;
    SSL* session;
};

// ---- TLS client context.

// The client session cache keeps at most this many sessions. The agent never resumes a
// session, but the context outlives its links: unbounded, the cache would keep every
// link's sessions (a TLS 1.3 server sends two, each holding the server's certificate) up
// to the library's default of 20480.
constexpr long TLS_SESSION_CACHE_SIZE = 2;

// A new client context (TLS 1.2 and later at the library's default security level,
// peer verification against the agent's CA files), or null (logged with `callerName`).
SSL_CTX* createTlsClientContext(const char* callerName);
void releaseTlsClientContext(SSL_CTX* context);
// Loads the agent's CA files into the context's trust store: the first file, and the
// second unless the first exists and fails to load.
void loadAgentCaFiles(SSL_CTX* context, const char* callerName);

// The library's verification callback: accepts what the library accepted, and a
// certificate that is only not valid yet; rejects everything else.
int verifyCallback(int preverified, X509_STORE_CTX* store);

// ---- Connect and close.

// Connects one socket to one resolved address and, with `useTls`, runs the handshake,
// all under the socket mutex. 0 connected (state open), -1 failed (*connectErrno set
// when the connect itself failed).
int setGlobalSocketStateSSLConnect(int fd, SSL** session, SSL_CTX* context, int useTls, const struct addrinfo* address,
                                   const char* port, int* connectErrno, GlobalThreadState* globalThreadState);

// Frees the session (without a close-notify) and closes the descriptor, under the
// socket mutex; the session variable is left empty and the state closed. 0, or 1 when
// the close or a lock failed.
int setGlobalSocketStateSSLClose(int fd, SSL** session, GlobalThreadState* globalThreadState);

// Closes the reader's link and empties both its variables. 0 or 1 as above.
int closeLink(LinkVariables* link, GlobalThreadState* globalThreadState);

// ---- Reads and writes.

// Reads at most LINK_READ_SIZE bytes into `buffer` (LINK_READ_BUFFER_SIZE bytes, zeroed
// by the caller). Bytes read; LINK_READ_AGAIN when the bytes that made the socket
// readable held no application data yet (wait for readiness again); -1 on failure and
// while the socket is marked closed.
constexpr int LINK_READ_AGAIN = -2;
int SSLRead(SSL* session, int fd, char* buffer, GlobalThreadState* globalThreadState);
// Decrypted bytes the session holds that no read has handed out yet; 0 while closed.
int SSLPending(SSL* session, GlobalThreadState* globalThreadState);
// Writes the whole buffer. Bytes written, 0 when the socket is marked closed (nothing
// written), -1 on failure.
int SSLWrite(SSL* session, int fd, const char* buffer, size_t length, GlobalThreadState* globalThreadState);

// ---- The link a writer may write on.

// Every successful connect starts a new link generation; the registration written on
// it announces it. A writer notes the announced generation when it finds the agent
// registered, and writes only while that link is still the one in place.
uint64_t announcedLinkGeneration(GlobalThreadState* globalThreadState);

// Results of writeOnLink besides the bytes written.
constexpr int LINK_WRITE_FAILED = -1;
constexpr int LINK_WRITE_STALE = -2;  // the link or the registration changed: not written

// Writes one frame on the reader's link under the socket mutex, after checking that
// the agent is still registered and the link still has `generation`. With a session,
// SSLWrite's results; without, writen's (*writeErrno set on failure).
int writeOnLink(LinkVariables* link, const char* buffer, size_t length, uint64_t generation, int* writeErrno,
                GlobalThreadState* globalThreadState);

// With the socket mutex held: true when the state is open. markLinkAnnounced records
// that the current link's registration was written.
bool socketOpenLocked(GlobalThreadState* globalThreadState);
void markLinkAnnouncedLocked();

// ---- Error reporting.

// Logs the kind of a failed TLS call and, for want-read and want-write, waits up to 2 s
// for the socket, looking at the stop between turns of the wait. The library's error
// kind, or TLS_WAIT_STOPPED (logged) when the agent stopping cut the wait short: the
// caller gives the call up.
constexpr int TLS_WAIT_STOPPED = -1;  // no SSL_ERROR_* kind is negative
int sslHandleError(SSL* session, int ret, int savedErrno, int fd, const char* operation, const char* callerName,
                   GlobalThreadState* globalThreadState);
// Logs the library's oldest queued reason and the kind of a failed TLS call.
void sslReportError(SSL* session, int ret, const char* operation, const char* callerName);
// The library's reason text of its oldest queued error (at most `size` - 1 characters).
void sslReasonText(char* text, size_t size);
