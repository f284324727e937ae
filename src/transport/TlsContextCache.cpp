// Its lines belong to the TLS setup it caches.
#define RASR_LOG_UNIT "TlsContext"
#include "transport/TlsContextCache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <asio/ssl/context.hpp>

#include "log/Log.h"
#include "transport/TlsContext.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// A process names very few bundles; past this many, the kept ones are dropped (connections
// still using one keep it alive) rather than letting the cache grow.
constexpr size_t kMaxKept = 16;

struct Cache {
    std::mutex mutex;
    // Kept between connections, so that a rebuild does not parse the bundle again. The key holds
    // the file's size and modification time: a bundle replaced on disk is loaded anew.
    std::map<std::string, context_ptr> contexts;
};

// OpenSSL works out what a certificate's extensions say (its key identifiers, for one) the
// first time the certificate is used, and marks it done with a flag that later readers check
// without a lock. Done here for every trusted root while the context is still this thread's
// alone, so that the connections sharing it only ever read what is already there.
void settleTrustedRoots(asio::ssl::context& ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    if (store == nullptr) return;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr) X509_check_purpose(cert, -1, 0);
    }
}

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: connections may end during exit
    return *c;
}

}  // namespace

std::string trustKey(const std::string& caFile) {
    if (caFile.empty()) return std::string();
    struct stat st {};
    if (::stat(caFile.c_str(), &st) != 0) return caFile;
    return caFile + '\n' + std::to_string(st.st_size) + '\n' + std::to_string(st.st_mtim.tv_sec) +
           '.' + std::to_string(st.st_mtim.tv_nsec);
}

context_ptr sharedTlsContext(const std::string& caFile) {
    // Every connection's TLS setup still says so, whether its context is new or shared.
    RASR_INFO("WebSocketClient begin to Initializing TLS handler {}", "");
    Cache& c = cache();
    const std::string key = trustKey(caFile);
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.contexts.find(key);
    if (it != c.contexts.end()) return it->second;
    context_ptr ctx = makeTlsContext(caFile);
    if (!ctx) return nullptr;
    settleTrustedRoots(*ctx);
    // The sessions that rebuilds resume are kept by TlsPeer, not in the context's own cache.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (c.contexts.size() >= kMaxKept) c.contexts.clear();
    c.contexts[key] = ctx;
    return ctx;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
