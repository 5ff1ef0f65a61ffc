#include "communication/tls.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "communication/link_record.h"
#include "communication/registration.h"
#include "core/agent_info.h"
#include "core/global_thread_state.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/utilities.h"
#include "interfaces/interfaces_info.h"


namespace {

constexpr int HANDSHAKE_WAIT_MS = 2000;
constexpr int SUBJECT_TEXT_SIZE = 256;
constexpr size_t REASON_TEXT_SIZE = 100;
constexpr size_t PORT_TEXT_SIZE = 10;
constexpr int BIND_NAME_SIZE = 32;
constexpr int CONNECT_ERRNO_REPEAT_LOG = 300;
constexpr const char* SUPPORT_CONTACT = " Please contact Quorvia support.";

// Both under the socket mutex: the generation of the link in place (raised by every
// connect) and the generation whose registration has been written.
uint64_t linkGeneration = 0;
uint64_t announcedGeneration = 0;

// Waits up to `milliseconds` for `events` on `fd`; true when they came.
bool waitForSocket(int fd, short events, int milliseconds) {
    struct pollfd entry = {fd, events, 0};
    int rc;
    do {
        rc = poll(&entry, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Sleeps one whole second; a signal restarts what is left of it.
void pauseOneSecond() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The host to print for an address: its canonical name when the resolver gave one,
// else its numeric form.
void addressName(const struct addrinfo* address, char* name, size_t size) {
    if (address->ai_canonname != nullptr) {
        std::snprintf(name, size, "%s", address->ai_canonname);
        return;
    }
    if (getnameinfo(address->ai_addr, address->ai_addrlen, name, static_cast<socklen_t>(size), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        std::snprintf(name, size, "%s", "unknown");
    }
}

const char* errorKindText(int kind) {
    switch (kind) {
        case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
        case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
        case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
        case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_X509_LOOKUP";
        case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
        case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
        case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
        case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
        default: return nullptr;
    }
}

// Loads one CA file into the context; false (logged) when it does not load.
bool loadCaFile(SSL_CTX* context, const char* path, const char* callerName) {
    if (SSL_CTX_load_verify_locations(context, path, nullptr) == 1) return true;
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    logPrint(0, "*%s SSL_CTX_load_verify_locations (%s) failed: %s\n", callerName, path, reason);
    return false;
}

// With the socket mutex held: frees the session without a close-notify, then closes
// the descriptor once (Linux releases it even when close is interrupted).
int closeLocked(int fd, SSL** session, GlobalThreadState* gts) {
    int result = 0;
    if (session != nullptr && *session != nullptr) {
        SSL_set_quiet_shutdown(*session, 1);
        SSL_free(*session);
        *session = nullptr;
    }
    if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
        logPrint(errno, "*setGlobalSocketStateSSLClose: error in closing the socket");
        result = 1;
    }
    gts->globalSocketState = SOCKET_STATE_CLOSED;
    return result;
}

// With the socket mutex held: SSLWrite's attempts.
int sslWriteLocked(SSL* session, int fd, const char* buffer, size_t length, GlobalThreadState* gts) {
    const char* name = "SSLWrite";
    if (gts->globalSocketState == SOCKET_STATE_CLOSED || session == nullptr) return 0;
    for (int attempt = 1; attempt <= LINK_ATTEMPTS; ++attempt) {
        ERR_clear_error();
        int rc = SSL_write(session, buffer, static_cast<int>(length));
        if (rc > 0) return rc;
        int savedErrno = errno;
        logPrint(0, "*%s: SSLCode: %d, buffer size: %zu, buffer: %s\n", name, rc, length, buffer);
        int kind = sslHandleError(session, rc, savedErrno, fd, "SSL_write", name);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return -1;
    }
    logPrint(0, "*%s: SSL_write failed\n", name);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TLS client context
// ---------------------------------------------------------------------------

SSL_CTX* createTlsClientContext(const char* callerName) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        logPrint(0, "*%s SSL_CTX_new failed: %s\n", callerName, reason);
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_AUTO_CLEAR);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);

    // The second file is trusted too, unless the first one exists and does not load.
    bool firstFailed = fileExists(CA_FILE_AGENT) && !loadCaFile(context, CA_FILE_AGENT, callerName);
    if (!firstFailed && fileExists(CA_FILE_SYSTEM)) loadCaFile(context, CA_FILE_SYSTEM, callerName);

    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
    return context;
}

void releaseTlsClientContext(SSL_CTX* context) {
    if (context != nullptr) SSL_CTX_free(context);
}

int verifyCallback(int preverified, X509_STORE_CTX* store) {
    const char* name = "verifyCallback";
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        logPrint(0, "*%s: BIO_new failed\n", name);
        return preverified;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr ||
        X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_ONELINE) <= 0) {
        logPrint(0, "*%s: X509_NAME_print_ex returned 0\n", name);
        BIO_free(bio);
        return preverified;
    }
    char subject[SUBJECT_TEXT_SIZE + 1] = {};
    int length = BIO_read(bio, subject, SUBJECT_TEXT_SIZE);
    subject[length > 0 ? length : 0] = '\0';
    BIO_free(bio);

    if (preverified) {
        logPrint(0, "%s: preverification succeeded: %s\n", name, subject);
        return 1;
    }
    logPrint(0, "%s: preverification failed: %s\n", name, subject);
    int error = X509_STORE_CTX_get_error(store);
    const char* text = X509_verify_cert_error_string(error);
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
            logPrint(0, "*%s: error code %d: %s (ignored)\n", name, error, text);
            return 1;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            logPrintBanner(0, "*%s: error code %d: %s -- The agent has an invalid certificate.%s", name, error, text,
                           SUPPORT_CONTACT);
            return 0;
        default:
            logPrint(0, "*%s: error code %d: %s\n", name, error, text);
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Connect and close
// ---------------------------------------------------------------------------

int setGlobalSocketStateSSLConnect(int fd, SSL** session, SSL_CTX* context, int useTls, const struct addrinfo* address,
                                   const char* port, int* connectErrno, GlobalThreadState* gts) {
    const char* name = "setGlobalSocketStateSSLConnect";
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", name);
        return -1;
    }
    char host[NI_MAXHOST];
    addressName(address, host, sizeof host);
    int result = -1;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        *connectErrno = errno;
    } else {
        logPrint(0, "%s: TCP connection established\n", name);
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (!useTls) {
            logPrint(0, "%s: UNENCRYPTED connection established with %s at port %s\n", name, host, port);
            result = 0;
        } else if (context != nullptr && (*session = SSL_new(context)) != nullptr) {
            SSL_set_fd(*session, fd);
            for (int attempt = 1; attempt <= LINK_ATTEMPTS; ++attempt) {
                ERR_clear_error();
                int rc = SSL_connect(*session);
                if (rc == 1) {
                    logPrint(0, "%s: SSL handshake succeeded\n", name);
                    logPrint(0, "%s: ENCRYPTED connection established with %s at port %s\n", name, host, port);
                    result = 0;
                    break;
                }
                int kind = SSL_get_error(*session, rc);
                if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                    logPrint(LOG_LEVEL_VERBOSE, "*%s: SSL_connect failed: %s\n", name, errorKindText(kind));
                    waitForSocket(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, HANDSHAKE_WAIT_MS);
                    if (attempt == LINK_ATTEMPTS) logPrint(0, "*%s: SSL handshake failed\n", name);
                    continue;
                }
                char reason[REASON_TEXT_SIZE];
                sslReasonText(reason, sizeof reason);
                const char* kindText = errorKindText(kind);
                if (kindText != nullptr) logPrint(0, "*%s: SSL_connect failed: %s: %s\n", name, kindText, reason);
                break;
            }
        }
        if (result == 0) {
            gts->globalSocketState = SOCKET_STATE_OPEN;
            ++linkGeneration;
        }
    }
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
}

int setGlobalSocketStateSSLClose(int fd, SSL** session, GlobalThreadState* gts) {
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", "setGlobalSocketStateSSLClose");
        if (session != nullptr) *session = nullptr;
        return 1;
    }
    int result = closeLocked(fd, session, gts);
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", "setGlobalSocketStateSSLClose");
        result = 1;
    }
    return result;
}

int closeLink(LinkVariables* link, GlobalThreadState* gts) {
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", "setGlobalSocketStateSSLClose");
        return 1;
    }
    int result = closeLocked(link->fd.load(), &link->session, gts);
    link->fd.store(-1);
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", "setGlobalSocketStateSSLClose");
        result = 1;
    }
    return result;
}

int tcpConnect(const char* server, const char* port, const char* securePort, SSL_CTX* context, SSL** session,
               const char* environment, GlobalThreadState* gts) {
    const char* name = "tcpConnect";

    // 1. The server.
    char host[SERVER_NAME_SIZE] = {};
    if (server != nullptr && server[0] != '\0') {
        Strncpy(host, server, sizeof host, name);
    } else if (getAgentInfo(host, "host", sizeof host, environment, true) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, "host");
        return -1;
    }
    if (!isIPv4OrIPv6Address(host) && fileExists(SERVER_IP_FILE)) {
        char replacement[SERVER_NAME_SIZE] = {};
        if (getFileLine(replacement, sizeof replacement, SERVER_IP_FILE) != 0) {
            logPrint(0, "*%s: getFileLine failed\n", name);
        } else if (replacement[0] != '\0') {
            std::memcpy(host, replacement, sizeof host);
        }
    }

    // 2. The port: the secure one when given, else the plain one, else the file's.
    const char* givenSecure = securePort != nullptr ? securePort : "";
    const char* givenPlain = port != nullptr ? port : "";
    char chosen[PORT_TEXT_SIZE] = {};
    bool fromFailedRead = false;
    bool secureUsable = givenSecure[0] != '\0' && validatePort(givenSecure) == 0;
    bool plainUsable = givenPlain[0] != '\0' && validatePort(givenPlain) == 0;
    if (!secureUsable && !plainUsable) {
        for (const char* key : {"secure_port", "port"}) {
            if (getAgentInfo(chosen, key, sizeof chosen, environment, true) < 0) {
                logPrint(0, "*%s: getAgentInfo failed reading %s\n", name, key);
                fromFailedRead = true;
            }
            if (chosen[0] != '\0') break;
        }
        if (chosen[0] == '\0') return -1;
    } else {
        Strncpy(chosen, givenSecure[0] != '\0' ? givenSecure : givenPlain, sizeof chosen, name);
    }

    // 3.
    if (host[0] == '\0' || chosen[0] == '\0' || validatePort(chosen) != 0) {
        if (!fromFailedRead) logPrint(0, "*%s: server: %s, port: %s\n", name, host, chosen);
        return -1;
    }

    // 4. Resolve.
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_CANONNAME;
    struct addrinfo* addresses = nullptr;
    errno = 0;
    int rc = getaddrinfo(host, chosen, &hints, &addresses);
    if (rc != 0) {
        int savedErrno = errno;
        if (savedErrno != 0 || !fromFailedRead) logPrint(savedErrno & 0xff, "*tcpConnect: connect1 failed");
        logPrint(0, "*tcpConnect: getaddrinfo failed (%s)\n", gai_strerror(rc));
        logPrint(0, "*%s: getaddrinfo failed with server: %s, port: %s, ret = %d\n", name, host, chosen, rc);
        pauseOneSecond();
        return -1;
    }

    // 5, 6. The random reconnection delay, cut short by a stop.
    if (threadsMustStop(gts, name) || waitUnlessStopping(gts, name, getRandomSleep(gts))) {
        freeaddrinfo(addresses);
        return -1;
    }

    // 7. The control interface.
    char interface[INTERFACE_NAME_SIZE] = {};
    if (getControlInterface(interface, gts) != 0) {
        logPrint(0, "*%s: getControlInterface failed\n", name);
        Strncpy(interface, DEFAULT_CONTROL_INTERFACE, sizeof interface, name);
        logPrint(0, "*%s: default control interface \"%s\"\n", name, interface);
    }
    if (interface[0] == '\0') {
        freeaddrinfo(addresses);
        return -1;
    }

    // 8, 9. Each address in turn.
    bool useTls = givenSecure[0] != '\0';
    const char* canonical = addresses->ai_canonname != nullptr ? addresses->ai_canonname : host;
    int lastErrno = -1;
    int repeats = 0;
    bool first = true;
    for (struct addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        if (first) {
            logPrint(0, "%s: connecting1 to %s, port %s via interface \"%s\"\n", name, canonical, chosen, interface);
        }
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            logPrint(errno, "*tcpConnect: socket error");
            first = false;
            continue;
        }
        // A zeroed value holding the name cut to 15 characters.
        char bindName[BIND_NAME_SIZE] = {};
        std::memcpy(bindName, interface, strnlen(interface, IFNAMSIZ - 1));
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, bindName, sizeof bindName) != 0) {
            logPrint(errno, "*tcpConnect: setsockopt2 failed");
        }
        if (first) {
            logPrint(0, "%s: connecting2 to %s, port %s via interface \"%s\"...\n", name, canonical, chosen,
                     interface);
        }
        first = false;
        int connectErrno = 0;
        if (setGlobalSocketStateSSLConnect(fd, session, context, useTls, address, chosen, &connectErrno, gts) == 0) {
            freeaddrinfo(addresses);
            return fd;
        }
        // A new errno is logged; a repeated one on its first repeat and every 300th.
        if (connectErrno != lastErrno) {
            repeats = 0;
            lastErrno = connectErrno;
            logPrint(connectErrno & 0xff, "*tcpConnect: connect2 failed");
        } else if (++repeats == 1 || repeats % CONNECT_ERRNO_REPEAT_LOG == 0) {
            logPrint(connectErrno & 0xff, "*tcpConnect: connect2 failed");
        }
        if (setGlobalSocketStateSSLClose(fd, session, gts) != 0) {
            logPrint(0, "*%s: setGlobalSocketStateSSLClose2 failed\n", name);
            freeaddrinfo(addresses);
            return -1;
        }
    }
    freeaddrinfo(addresses);
    logPrint(0, "*%s: failed to connect to %s at port %s\n", name, host, chosen);
    return -1;
}

// ---------------------------------------------------------------------------
// Reads and writes
// ---------------------------------------------------------------------------

int SSLRead(SSL* session, int fd, char* buffer, GlobalThreadState* gts) {
    const char* name = "SSLRead";
    int rc = pthread_mutex_lock(&gts->globalSocketStateMutex);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed (error: %d\n", name, rc);
        return -1;
    }
    int result = -1;
    if (gts->globalSocketState != SOCKET_STATE_CLOSED && session != nullptr) {
        for (int attempt = 1; attempt <= LINK_ATTEMPTS; ++attempt) {
            ERR_clear_error();
            int n = SSL_read(session, buffer, LINK_READ_SIZE);
            if (n > 0) {
                result = n;
                break;
            }
            int savedErrno = errno;
            // A readiness used up by a record without application data (a session
            // ticket, a key update) or by part of a record: back to the caller's wait,
            // without holding the link.
            if (SSL_get_error(session, n) == SSL_ERROR_WANT_READ) {
                result = LINK_READ_AGAIN;
                break;
            }
            logPrint(0, "*%s: SSLCode: %d, buffer size: %zu, buffer: %s\n", name, n, std::strlen(buffer), buffer);
            int kind = sslHandleError(session, n, savedErrno, fd, "SSL_read", name);
            if (kind != SSL_ERROR_WANT_WRITE) break;
            if (attempt == LINK_ATTEMPTS) logPrint(0, "*%s: SSL_read failed\n", name);
        }
    }
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
}

int SSLPending(SSL* session, GlobalThreadState* gts) {
    if (session == nullptr || pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) return 0;
    int pending = gts->globalSocketState == SOCKET_STATE_OPEN ? SSL_pending(session) : 0;
    pthread_mutex_unlock(&gts->globalSocketStateMutex);
    return pending;
}

int SSLWrite(SSL* session, int fd, const char* buffer, size_t length, GlobalThreadState* gts) {
    const char* name = "SSLWrite";
    int rc = pthread_mutex_lock(&gts->globalSocketStateMutex);
    if (rc != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed (error: %d\n", name, rc);
        return -1;
    }
    int result = sslWriteLocked(session, fd, buffer, length, gts);
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", name);
        return -1;
    }
    return result;
}

ssize_t writen(int fd, int, const char* buffer, size_t length) {
    installSigpipeHandler();
    if (length == 0) return 0;
    size_t sent = 0;
    int pauses = 0;
    for (;;) {
        ssize_t n = send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == length) return static_cast<ssize_t>(length);
            continue;
        }
        int error = errno;
        const char* rest = buffer + sent;
        if (n < 0 && error == EINTR) {
            logPrint(error, "*writen: send failed (EINTR)");
            logPrint(0, "*%s: (EINTR) %s\n", "writen", rest);
        } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            logPrint(error, "*writen: send failed (EAGAIN)");
            logPrint(0, "*%s: (EAGAIN) %s\n", "writen", rest);
        } else if (error == EBUSY) {
            logPrint(error, "*writen: socket busy. Pausing for 1 second");
        } else if (error == EPIPE) {
            logPrint(error, "*writen: send failed with SIGPIPE");
            errno = error;
            return -1;
        } else {
            logPrint(error, "*writen: send failed sending");
            errno = error;
            return -1;
        }
        // A peer that stops reading must not hold the link (and every producer) for ever.
        if (++pauses > LINK_ATTEMPTS) {
            errno = error;
            return -1;
        }
        pauseOneSecond();
    }
}

// ---------------------------------------------------------------------------
// The link a writer may write on
// ---------------------------------------------------------------------------

uint64_t announcedLinkGeneration(GlobalThreadState* gts) {
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) return 0;
    uint64_t generation = announcedGeneration == linkGeneration ? linkGeneration : 0;
    pthread_mutex_unlock(&gts->globalSocketStateMutex);
    return generation;
}

int writeOnLink(LinkVariables* link, const char* buffer, size_t length, uint64_t generation, int* writeErrno,
                GlobalThreadState* gts) {
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_lock failed\n", "writeOnLink");
        return LINK_WRITE_FAILED;
    }
    int result;
    if (generation == 0 || generation != linkGeneration || announcedGeneration != linkGeneration ||
        getGlobalAgentRegistered(gts) != 1) {
        result = LINK_WRITE_STALE;
    } else if (link->session != nullptr) {
        result = sslWriteLocked(link->session, link->fd.load(), buffer, length, gts);
    } else {
        ssize_t sent = writen(link->fd.load(), 0, buffer, length);
        *writeErrno = sent < 0 ? errno : 0;
        result = sent < 0 ? LINK_WRITE_FAILED : static_cast<int>(sent);
    }
    pthread_mutex_unlock(&gts->globalSocketStateMutex);
    return result;
}

bool lockSocketMutex(GlobalThreadState* gts, const char* callerName) {
    if (pthread_mutex_lock(&gts->globalSocketStateMutex) == 0) return true;
    logPrint(0, "*%s: pthread_mutex_lock failed\n", callerName);
    return false;
}

void unlockSocketMutex(GlobalThreadState* gts, const char* callerName) {
    if (pthread_mutex_unlock(&gts->globalSocketStateMutex) != 0) {
        logPrint(0, "*%s: pthread_mutex_unlock failed\n", callerName);
    }
}

bool socketOpenLocked(GlobalThreadState* gts) { return gts->globalSocketState == SOCKET_STATE_OPEN; }

void markLinkAnnouncedLocked() { announcedGeneration = linkGeneration; }

// ---------------------------------------------------------------------------
// Error reporting
// ---------------------------------------------------------------------------

void sslReasonText(char* text, size_t size) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    std::snprintf(text, size, "%s", reason != nullptr ? reason : "");
}

int sslHandleError(SSL* session, int ret, int savedErrno, int fd, const char* operation, const char* callerName) {
    int kind = SSL_get_error(session, ret);
    switch (kind) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            logPrint(LOG_LEVEL_VERBOSE, "*%s: %s failed: %s\n", callerName, operation, errorKindText(kind));
            waitForSocket(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, HANDSHAKE_WAIT_MS);
            break;
        case SSL_ERROR_SYSCALL:
            logPrint(savedErrno & 0xff, "*sslHandleError: function failed");
            logPrint(0, "*%s: %s failed (sslCode: %d, errorCode: %d, errno: %d): SSL_ERROR_SYSCALL\n", callerName,
                     operation, ret, kind, savedErrno);
            break;
        case SSL_ERROR_NONE:
            break;
        default:
            if (const char* text = errorKindText(kind); text != nullptr) {
                logPrint(0, "*%s: %s failed: %s\n", callerName, operation, text);
            }
            break;
    }
    return kind;
}

void sslReportError(SSL* session, int ret, const char* operation, const char* callerName) {
    char reason[REASON_TEXT_SIZE];
    sslReasonText(reason, sizeof reason);
    logPrint(0, "*%s: %s failed: %s\n", callerName, operation, reason);
    const char* text = errorKindText(SSL_get_error(session, ret));
    if (text != nullptr) logPrint(0, "*%s: %s failed: %s\n", callerName, operation, text);
}

void catchSIGPIPE(int) { logPrint(0, "*%s: SIGPIPE caught!", "catchSIGPIPE"); }

void installSigpipeHandler() {
    struct sigaction action = {};
    action.sa_handler = catchSIGPIPE;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, nullptr);
}
