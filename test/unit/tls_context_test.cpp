#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "communication/tls.h"
#include "core/global_thread_state.h"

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
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(setGlobalThreadState(gts, 1), 0);
    client.join();
    double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(result, -1);
    EXPECT_LT(taken, 1.5);
    EXPECT_EQ(setGlobalSocketStateSSLClose(fd, &session, gts), 0);
    close(accepted);
    close(listener);
    releaseTlsClientContext(context);
    globalThreadStateDestroy(gts);
}

}  // namespace
