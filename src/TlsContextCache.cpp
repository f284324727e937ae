// Its lines belong to the TLS setup it caches.
#define RASR_LOG_UNIT "TlsContext"
#include "TlsContextCache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

#include "Log.h"
#include "TlsContext.h"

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
    context_ptr ctx = makeTlsContext(caFile, std::string());
    if (!ctx) return nullptr;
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
