/*
 * Keeps, for each combination of trust setting, host and port, the certificate name to expect and
 * the last resumable TLS session, so that a reconnect can shorten its handshake. forTarget finds
 * or creates the shared peer, prepare must run on a connection's SSL before its handshake, and
 * remember stores the session afterwards. The map and each peer's session have separate mutexes.
 */
#include "transport/TlsPeer.h"

#include <atomic>
#include <map>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/ip/address.hpp>

#include "log/Log.h"
#include "transport/TlsContextCache.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Bounded: an application that talks to ever new hosts drops the old sessions (a connection
// holding its peer keeps it).
constexpr size_t kMaxPeers = 64;

std::atomic<int64_t> gResumed{0};
std::atomic<bool> gResumption{true};

struct Peers {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TlsPeer>> byTarget;
};

Peers& peers() {
    static Peers* p = new Peers();  // never destroyed: connections may end during exit
    return *p;
}

bool expectName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    asio::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // No error means the host is an address: "::1" is matched against the certificate's IP
    // entries, "example.com" against its DNS names.
    if (!notAnAddress) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    // "*.example.com" can still match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

int refuseAll(int, X509_STORE_CTX*) {
    return 0;
}

}  // namespace

std::shared_ptr<TlsPeer> TlsPeer::forTarget(const std::string& caFile, const std::string& host,
                                            uint16_t port) {
    // With the trust setting in the key, a session verified under a replaced bundle is not offered
    // under the new one.
    const std::string key = trustKey(caFile) + '\n' + host + '\n' + std::to_string(port);
    Peers& p = peers();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.byTarget.find(key);
    if (it != p.byTarget.end()) return it->second;
    if (p.byTarget.size() >= kMaxPeers) p.byTarget.clear();
    auto peer = std::make_shared<TlsPeer>(host);
    p.byTarget.emplace(key, peer);
    return peer;
}

TlsPeer::TlsPeer(std::string host) : mHost(std::move(host)) {}

TlsPeer::~TlsPeer() {
    if (mSession != nullptr) SSL_SESSION_free(mSession);
}

void TlsPeer::prepare(SSL* ssl) {
    if (ssl == nullptr) return;
    if (!mHost.empty() && !expectName(ssl, mHost)) {
        RASR_ERROR("WebSocketClient cannot set the expected certificate name {}", mHost);
        // The callback returns 0 for any chain, so verification fails the handshake instead of
        // running without a name check.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, &refuseAll);
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // OpenSSL takes its own reference, so remember may later free mSession while this connection
    // still uses it.
    if (mSession != nullptr && gResumption.load()) SSL_set_session(ssl, mSession);
}

void TlsPeer::remember(SSL* ssl) {
    if (ssl == nullptr) return;
    if (SSL_session_reused(ssl) == 1) gResumed.fetch_add(1);
    // get1 adds a reference, which must be freed here or handed to mSession.
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (session == nullptr) return;
    // Under TLS 1.3 a session becomes resumable only once a ticket has arrived after the
    // handshake; until then the older session stays.
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSession != nullptr) SSL_SESSION_free(mSession);
    mSession = session;
}

int64_t tlsResumedHandshakes() {
    return gResumed.load();
}

void setSessionResumption(bool on) {
    gResumption.store(on);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
