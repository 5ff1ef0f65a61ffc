#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "communication/socket.h"
#include "communication/tls.h"
#include "core/global_thread_state.h"
#include "core/locking.h"
#include "core/thread_support.h"

namespace {

// The agent never resumes a session, and the client context outlives its links: the
// cache keeps its mode (client, no automatic clearing) but only a few sessions, however
// many links the context served.
TEST(TlsClientContext, SessionCacheIsBounded) {
    SSL_CTX* context = createTlsClientContext("tls_context_test");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(context), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_AUTO_CLEAR);
    constexpr int LINKS = 50;
    for (int link = 0; link < LINKS; ++link) {
        for (int ticket = 0; ticket < 2; ++ticket) {  // a TLS 1.3 server's two tickets per link
            SSL_SESSION* session = SSL_SESSION_new();
            ASSERT_NE(session, nullptr);
            unsigned char id[SSL_MAX_SSL_SESSION_ID_LENGTH] = {};
            id[0] = static_cast<unsigned char>(link);
            id[1] = static_cast<unsigned char>(ticket);
            ASSERT_EQ(SSL_SESSION_set1_id(session, id, sizeof id), 1);
            SSL_SESSION_set_time(session, static_cast<long>(std::time(nullptr)));
            SSL_SESSION_set_timeout(session, 7200);
            EXPECT_EQ(SSL_CTX_add_session(context, session), 1);
            SSL_SESSION_free(session);
        }
    }
    EXPECT_LE(SSL_CTX_sess_number(context), TLS_SESSION_CACHE_SIZE);
    EXPECT_GE(SSL_CTX_sess_number(context), 1);
    releaseTlsClientContext(context);
}

// Returns once what the peer end `peer` holds unread stops growing (the writer then
// waits for room), or the writer is `done`, and a little more for the writer to settle.
void waitTillTheBuffersFill(int peer, const std::atomic<bool>& done) {
    int socketBuffered = 0;
    for (int look = 0; look < 300 && !done; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int queued = 0;
        ioctl(peer, FIONREAD, &queued);
        if (queued > 0 && queued == socketBuffered) break;
        socketBuffered = queued;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// A stop ends a wait on the link within a turn (a second's grace at most). The bound is
// ten times that, room for a busy machine (a sanitizer build at low priority beside other
// work), and still below the 21 waits a write or handshake that missed the stop would
// hold on for: 21 s on a plain link, 42 s with TLS.
constexpr double STOP_TURN_SECONDS = 10.0;

// Asks every thread to stop, and gives the seconds until `thread` has ended.
double secondsFromStopToEnd(GlobalThreadState* gts, std::thread* thread) {
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(setGlobalThreadState(gts, 1), 0);
    thread->join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
}

// A server that accepts and never answers the ClientHello: the handshake's waits (21 of
// 2 s) end within a turn of a stop, and the connect fails.
TEST(TlsHandshake, AStopEndsAHandshakeTheServerNeverAnswers) {
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    SSL_CTX* context = createTlsClientContext("tls_context_test");
    ASSERT_NE(context, nullptr);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t boundLength = sizeof bound;
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr*>(&bound), &boundLength), 0);
    struct addrinfo address = {};
    address.ai_family = AF_INET;
    address.ai_socktype = SOCK_STREAM;
    address.ai_addr = reinterpret_cast<struct sockaddr*>(&bound);
    address.ai_addrlen = boundLength;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    SSL* session = nullptr;
    int connectErrno = 0;
    int result = 0;
    std::thread client([&] {
        result = setGlobalSocketStateSSLConnect(fd, &session, context, 1, &address, "silent", &connectErrno, gts);
    });
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    // The ClientHello has come: the handshake waits for the server's answer.
    struct pollfd hello = {accepted, POLLIN, 0};
    EXPECT_EQ(poll(&hello, 1, 30000), 1);
    EXPECT_LT(secondsFromStopToEnd(gts, &client), STOP_TURN_SECONDS);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(setGlobalSocketStateSSLClose(fd, &session, gts), 0);
    close(accepted);
    close(listener);
    releaseTlsClientContext(context);
    globalThreadStateDestroy(gts);
}

// A server side for an established link: a throw-away key with a self-signed
// certificate, and a context that presents them.
SSL_CTX* serverContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (key == nullptr || certificate == nullptr || context == nullptr) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("link-test"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    bool ready = SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ready) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Both ends of an established TLS link over a socket pair, the agent's end
// non-blocking as the connect leaves it; the server end is left to the test.
struct EstablishedLink {
    SSL_CTX* clientContext = nullptr;
    SSL_CTX* serverContext = nullptr;
    SSL* client = nullptr;
    SSL* server = nullptr;
    int fds[2] = {-1, -1};

    bool open() {
        clientContext = SSL_CTX_new(TLS_client_method());  // no verification: the test's own peer
        serverContext = ::serverContext();
        if (clientContext == nullptr || serverContext == nullptr) return false;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        client = SSL_new(clientContext);
        server = SSL_new(serverContext);
        SSL_set_fd(client, fds[0]);
        SSL_set_fd(server, fds[1]);
        int accepted = 0;
        std::thread acceptor([&] { accepted = SSL_accept(server); });
        int connected = SSL_connect(client);
        acceptor.join();
        return connected == 1 && accepted == 1 && fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0;
    }
    ~EstablishedLink() {
        if (client != nullptr) SSL_free(client);
        if (server != nullptr) SSL_free(server);
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
        if (clientContext != nullptr) SSL_CTX_free(clientContext);
        if (serverContext != nullptr) SSL_CTX_free(serverContext);
    }
};

// Far more than the socket buffers hold.
const std::string LARGE_RESULT(8 * 1024 * 1024, 'r');

// A socket pair whose agent end is non-blocking, as a plain link's is.
struct PlainPair {
    int fds[2] = {-1, -1};

    bool open() {
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 &&
               fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0;
    }
    ~PlainPair() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
};

// A peer that takes nothing more (a dead path): a write of a large result waits for
// room in turns; a stop ends it within a turn, the write fails and the socket mutex is
// free again, where its waits alone (21 of 2 s) would hold both for 42 s. Under a stop
// grace (a writer sending what was queued at an orderly stop) the write holds on only
// until the grace's end.
class TlsDeadPath : public ::testing::TestWithParam<long> {};

TEST_P(TlsDeadPath, AStopEndsAWriteThePeerNeverTakes) {
    const long graceMs = GetParam();
    EstablishedLink link;
    ASSERT_TRUE(link.open());
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    gts->globalSocketState = SOCKET_STATE_OPEN;
    std::atomic<bool> done{false};
    int written = 0;
    std::chrono::steady_clock::time_point writeStart;
    std::thread writer([&] {
        writeStart = std::chrono::steady_clock::now();
        StopGrace grace(graceMs);
        written = SSLWrite(link.client, link.fds[0], LARGE_RESULT.data(), LARGE_RESULT.size(), gts);
        done = true;
    });
    // The write has filled the buffers and waits for room (holding the socket mutex).
    waitTillTheBuffersFill(link.fds[1], done);
    ASSERT_FALSE(done.load());
    EXPECT_LT(secondsFromStopToEnd(gts, &writer), STOP_TURN_SECONDS);
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count();
    EXPECT_GE(held, graceMs / 1000.0);
    EXPECT_EQ(written, -1);
    LockGuard free(&gts->globalSocketStateMutex, "tls_context_test", __LINE__, LOCK_SILENT);
    EXPECT_TRUE(free.held());
    EXPECT_EQ(free.unlock(), 0);
    globalThreadStateDestroy(gts);
}

INSTANTIATE_TEST_SUITE_P(Graces, TlsDeadPath, ::testing::Values(0L, 1000L));

// The same dead path on a plain link: the send's pauses (21 of 1 s) end within a turn of
// a stop, and the send fails with the errno that made it pause.
TEST(PlainLink, AStopEndsAWriteThePeerNeverTakes) {
    PlainPair pair;
    ASSERT_TRUE(pair.open());
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    std::atomic<bool> done{false};
    ssize_t written = 0;
    int writeErrno = 0;
    std::thread writer([&] {
        written = writen(pair.fds[0], 0, LARGE_RESULT.data(), LARGE_RESULT.size(), gts);
        writeErrno = errno;
        done = true;
    });
    // The buffers fill and the send pauses.
    waitTillTheBuffersFill(pair.fds[1], done);
    ASSERT_FALSE(done.load());
    EXPECT_LT(secondsFromStopToEnd(gts, &writer), STOP_TURN_SECONDS);
    EXPECT_EQ(written, -1);
    EXPECT_TRUE(writeErrno == EAGAIN || writeErrno == EWOULDBLOCK) << writeErrno;
    globalThreadStateDestroy(gts);
}

// A writer that sends what was queued at an orderly stop keeps its link through the stop
// for its own bound: a peer that reads meanwhile gets the whole write; one that never
// reads holds it only until that bound. `write` writes a result on the agent's end
// `agent`, `read` reads the peer's end `peer`.
//
// The result is a few times what the socket holds, so the write waits for room when the
// stop comes; it stays well inside the link's 21 waits, since each wait that ends with
// room lets through at least three quarters of the buffer however slowly the peer reads.
// The peer gives up reading after a while, so a write that fails ends the test as a
// failure rather than leaving the peer blocked for ever.
void expectAWriteUnderAStopGraceToGoOn(int agent, int peer,
                                       const std::function<long(GlobalThreadState*, const std::string&)>& write,
                                       const std::function<long(char*, size_t)>& read) {
    int socketBuffer = 0;
    socklen_t optionLength = sizeof socketBuffer;
    ASSERT_EQ(getsockopt(agent, SOL_SOCKET, SO_SNDBUF, &socketBuffer, &optionLength), 0);
    ASSERT_GT(socketBuffer, 0);
    const std::string result(6 * static_cast<size_t>(socketBuffer), 'r');
    struct timeval patience = {60, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    GlobalThreadState* gts = globalThreadStateInit();
    ASSERT_NE(gts, nullptr);
    gts->globalSocketState = SOCKET_STATE_OPEN;
    std::atomic<bool> done{false};
    long written = 0;
    std::thread writer([&] {
        StopGrace grace(30000);
        written = write(gts, result);
        done = true;
    });
    waitTillTheBuffersFill(peer, done);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(setGlobalThreadState(gts, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several turns of the wait
    EXPECT_FALSE(done.load());
    size_t received = 0;
    std::vector<char> piece(1 << 14);
    while (received < result.size()) {
        long n = read(piece.data(), piece.size());
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(received, result.size());
    EXPECT_EQ(written, static_cast<long>(result.size()));
    globalThreadStateDestroy(gts);
}

TEST(TlsLink, AWriteUnderAStopGraceGoesOnWhileThePeerReads) {
    EstablishedLink link;
    ASSERT_TRUE(link.open());
    expectAWriteUnderAStopGraceToGoOn(
        link.fds[0], link.fds[1],
        [&](GlobalThreadState* gts, const std::string& result) {
            return static_cast<long>(SSLWrite(link.client, link.fds[0], result.data(), result.size(), gts));
        },
        [&](char* piece, size_t size) { return static_cast<long>(SSL_read(link.server, piece, static_cast<int>(size))); });
}

TEST(PlainLink, AWriteUnderAStopGraceGoesOnWhileThePeerReads) {
    PlainPair pair;
    ASSERT_TRUE(pair.open());
    expectAWriteUnderAStopGraceToGoOn(
        pair.fds[0], pair.fds[1],
        [&](GlobalThreadState* gts, const std::string& result) {
            return static_cast<long>(writen(pair.fds[0], 0, result.data(), result.size(), gts));
        },
        [&](char* piece, size_t size) { return static_cast<long>(::read(pair.fds[1], piece, size)); });
}

}  // namespace
