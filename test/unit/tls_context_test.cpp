#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>

#include "communication/tls.h"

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

}  // namespace
