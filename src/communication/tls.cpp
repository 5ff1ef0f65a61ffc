#include "communication/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "communication/heartbeat.h"
#include "communication/socket.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/thread_support.h"
#include "core/trusted_file.h"
#include "core/utilities.h"


namespace {

constexpr int HANDSHAKE_WAIT_MS = 2000;
constexpr int SUBJECT_TEXT_SIZE = 256;
constexpr size_t REASON_TEXT_SIZE = 100;
constexpr const char* SUPPORT_CONTACT = " Please contact Quorvia support.";

// Both under the socket mutex: the generation of the link in place (raised by every
// connect) and the generation whose registration has been written.
uint64_t linkGeneration = 0;
uint64_t announcedGeneration = 0;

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

// Adds the certificates and revocation lists of the PEM text `pem` to `store`, as
// loading the file would: true when it holds at least one and all were added.
bool addCaText(X509_STORE* store, const std::string& pem) {
    if (store == nullptr || pem.size() > static_cast<size_t>(INT_MAX)) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return false;
    int count = 0;
    bool added = true;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            added = X509_STORE_add_cert(store, info->x509) == 1 && added;
            ++count;
        }
        if (info->crl != nullptr) {
            added = X509_STORE_add_crl(store, info->crl) == 1 && added;
            ++count;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return count > 0 && added;
}

// Loads one CA file into the context; false (logged) when it does not load. The file is
// read as the agent's other settings are (a pipe or device in its place holds nothing
// up and counts as unreadable), and loaded from memory.
bool loadCaFile(SSL_CTX* context, const char* path, const char* callerName) {
    std::string pem;
    char reason[256] = "";
    ERR_clear_error();
    if (!readStateFile(path, callerName, &pem)) {
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    } else if (addCaText(SSL_CTX_get_cert_store(context), pem)) {
        return true;
    } else if (unsigned long error = ERR_get_error(); error != 0) {
        ERR_error_string_n(error, reason, sizeof reason);
    } else {
        std::snprintf(reason, sizeof reason, "no certificate or crl found");
    }
    ERR_clear_error();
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

// SSLRead and SSLWrite: a failed lock is logged with its error number (below), a
// failed release by the guard.
constexpr LockTexts SESSION_IO_TEXTS = {LockLog::Name, nullptr, "*%s: pthread_mutex_unlock failed\n"};

bool held(const LockGuard& guard, const char* name) {
    if (guard.held()) return true;
    logPrint(0, "*%s: pthread_mutex_lock failed (error: %d\n", name, guard.error());
    return false;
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
        int kind = sslHandleError(session, rc, savedErrno, fd, "SSL_write", name, gts);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return -1;
    }
    logPrint(0, "*%s: SSL_write failed\n", name);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TLS client context
// ---------------------------------------------------------------------------

void loadAgentCaFiles(SSL_CTX* context, const char* callerName) {
    // The second file is trusted too, unless the first one exists and does not load.
    bool firstFailed = fileExists(CA_FILE_AGENT) && !loadCaFile(context, CA_FILE_AGENT, callerName);
    if (!firstFailed && fileExists(CA_FILE_SYSTEM)) loadCaFile(context, CA_FILE_SYSTEM, callerName);
}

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
    SSL_CTX_sess_set_cache_size(context, TLS_SESSION_CACHE_SIZE);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);

    loadAgentCaFiles(context, callerName);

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
    LockGuard guard(&gts->globalSocketStateMutex, name, __LINE__, MUTEX_NAME);
    if (!guard.held()) return -1;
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
                    // A stop is never held up by a server that does not answer.
                    if (waitForSocketUnlessStopping(gts, name, fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                                    HANDSHAKE_WAIT_MS) == SocketWait::Stopping) {
                        logPrint(0, "*%s: agent stopping: SSL handshake abandoned\n", name);
                        break;
                    }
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
            // A new link: the server's silence is counted from 0 for it.
            serverHeartbeatNewLink();
            gts->globalSocketState = SOCKET_STATE_OPEN;
            ++linkGeneration;
        }
    }
    if (guard.unlock() != 0) return -1;
    return result;
}

int setGlobalSocketStateSSLClose(int fd, SSL** session, GlobalThreadState* gts) {
    LockGuard guard(&gts->globalSocketStateMutex, "setGlobalSocketStateSSLClose", __LINE__, MUTEX_NAME);
    if (!guard.held()) {
        if (session != nullptr) *session = nullptr;
        return 1;
    }
    int result = closeLocked(fd, session, gts);
    return guard.unlock() != 0 ? 1 : result;
}

int closeLink(LinkVariables* link, GlobalThreadState* gts) {
    LockGuard guard(&gts->globalSocketStateMutex, "setGlobalSocketStateSSLClose", __LINE__, MUTEX_NAME);
    if (!guard.held()) return 1;
    int result = closeLocked(link->fd.load(), &link->session, gts);
    link->fd.store(-1);
    return guard.unlock() != 0 ? 1 : result;
}

// ---------------------------------------------------------------------------
// Reads and writes
// ---------------------------------------------------------------------------

int SSLRead(SSL* session, int fd, char* buffer, GlobalThreadState* gts) {
    const char* name = "SSLRead";
    LockGuard guard(&gts->globalSocketStateMutex, name, __LINE__, SESSION_IO_TEXTS);
    if (!held(guard, name)) return -1;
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
            int kind = sslHandleError(session, n, savedErrno, fd, "SSL_read", name, gts);
            if (kind != SSL_ERROR_WANT_WRITE) break;
            if (attempt == LINK_ATTEMPTS) logPrint(0, "*%s: SSL_read failed\n", name);
        }
    }
    if (guard.unlock() != 0) return -1;
    return result;
}

int SSLPending(SSL* session, GlobalThreadState* gts) {
    if (session == nullptr) return 0;
    LockGuard guard(&gts->globalSocketStateMutex, "SSLPending", __LINE__, LOCK_SILENT);
    if (!guard.held()) return 0;
    return gts->globalSocketState == SOCKET_STATE_OPEN ? SSL_pending(session) : 0;
}

int SSLWrite(SSL* session, int fd, const char* buffer, size_t length, GlobalThreadState* gts) {
    const char* name = "SSLWrite";
    LockGuard guard(&gts->globalSocketStateMutex, name, __LINE__, SESSION_IO_TEXTS);
    if (!held(guard, name)) return -1;
    int result = sslWriteLocked(session, fd, buffer, length, gts);
    if (guard.unlock() != 0) return -1;
    return result;
}

// ---------------------------------------------------------------------------
// The link a writer may write on
// ---------------------------------------------------------------------------

uint64_t announcedLinkGeneration(GlobalThreadState* gts) {
    LockGuard guard(&gts->globalSocketStateMutex, "announcedLinkGeneration", __LINE__, LOCK_SILENT);
    if (!guard.held()) return 0;
    return announcedGeneration == linkGeneration ? linkGeneration : 0;
}

int writeOnLink(LinkVariables* link, const char* buffer, size_t length, uint64_t generation, int* writeErrno,
                GlobalThreadState* gts) {
    constexpr LockTexts texts = {LockLog::Name, "*%s: pthread_mutex_lock failed\n", nullptr};
    LockGuard guard(&gts->globalSocketStateMutex, "writeOnLink", __LINE__, texts);
    if (!guard.held()) return LINK_WRITE_FAILED;
    int result;
    if (generation == 0 || generation != linkGeneration || announcedGeneration != linkGeneration ||
        getGlobalAgentRegistered(gts) != 1) {
        result = LINK_WRITE_STALE;
    } else if (link->session != nullptr) {
        result = sslWriteLocked(link->session, link->fd.load(), buffer, length, gts);
    } else {
        ssize_t sent = writen(link->fd.load(), 0, buffer, length, gts);
        *writeErrno = sent < 0 ? errno : 0;
        result = sent < 0 ? LINK_WRITE_FAILED : static_cast<int>(sent);
    }
    return result;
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

int sslHandleError(SSL* session, int ret, int savedErrno, int fd, const char* operation, const char* callerName,
                   GlobalThreadState* gts) {
    int kind = SSL_get_error(session, ret);
    switch (kind) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            logPrint(LOG_LEVEL_VERBOSE, "*%s: %s failed: %s\n", callerName, operation, errorKindText(kind));
            // A stop is never held up by a peer that neither reads nor writes: the
            // caller gives the call up and the link ends as on any failure.
            if (waitForSocketUnlessStopping(gts, callerName, fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                            HANDSHAKE_WAIT_MS) == SocketWait::Stopping) {
                logPrint(0, "*%s: agent stopping: %s abandoned\n", callerName, operation);
                return TLS_WAIT_STOPPED;
            }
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

