// The worker's lines belong to the transport it runs.
#define RASR_LOG_UNIT "WebSocketClient"
#include "transport/EventLoop.h"

#include <exception>
#include <utility>

#include "common/ThreadStart.h"
#include "log/Log.h"
#include "transport/LoopPool.h"
#include "transport/RunCatching.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

EventLoop::EventLoop(std::shared_ptr<LoopPool> pool)
    : mPool(std::move(pool)), mWorker(std::make_shared<std::atomic<std::thread::id>>()) {}

EventLoop::~EventLoop() {
    if (mThread && mThread->joinable()) mThread->detach();
    if (mAssigned != nullptr) mPool->release(*mAssigned);
}

void EventLoop::attach(Endpoint& endpoint) {
    if (mPool) {
        mAssigned = &mPool->assign();
        endpoint.init_asio(mAssigned);
        return;
    }
    endpoint.init_asio();
    startResolver(endpoint.get_io_service());
}

// asio resolves names on a thread of the context's own, started by the first resolve: inside
// connect, where a refused thread would come out as a bare "thread: ..." exception. Started here
// instead, by a resolve that needs no lookup, so that the refusal says what it was for.
void EventLoop::startResolver(websocketpp::lib::asio::io_service& context) {
    namespace ip = websocketpp::lib::asio::ip;
    ip::tcp::resolver resolver(context);
    try {
        resolver.async_resolve(
            "127.0.0.1", "0", ip::resolver_base::numeric_host | ip::resolver_base::numeric_service,
            [](const std::error_code&, const ip::tcp::resolver::results_type&) {});
    } catch (const std::system_error& e) {
        const ThreadRefused refused = refuseThread("a connection's name resolution", e.code());
        RASR_ERROR("{}", refused.what());
        throw refused;
    }
}

void EventLoop::begin(std::shared_ptr<Endpoint> endpoint, std::function<void()> ended,
                      std::function<void(const std::string&)> threw) {
    // Before the worker exists: its first handlers may already ask.
    mBegun = true;
    if (mPool) return;
    std::shared_ptr<std::atomic<std::thread::id>> worker = mWorker;
    auto work = [endpoint, worker, ended, threw]() {
        worker->store(std::this_thread::get_id());
        runUntilOver(*endpoint, threw);
        ended();
    };
    try {
        mThread.reset(new std::thread(startThread("a connection's event loop", std::move(work))));
    } catch (const ThreadRefused& e) {
        // Not begun after all: whoever owns the connection neither waits for nor joins a loop
        // that never ran, and the caller reports the refusal.
        mBegun = false;
        RASR_ERROR("{}", e.what());
        throw;
    }
}

// The handler that threw was its one connection's, which no handler may run for again.
void EventLoop::runUntilOver(Endpoint& endpoint,
                             const std::function<void(const std::string&)>& threw) {
    runCatching([&endpoint] { endpoint.run(); },
                [&threw](const std::string& what) {
                    RASR_ERROR("WebSocketClient event loop error {}", what);
                    if (threw) threw(what);
                });
}

bool EventLoop::onLoopThread() const {
    if (mPool) return mPool->onPoolThread();
    return std::this_thread::get_id() == mWorker->load();
}

void EventLoop::join() {
    if (mThread && mThread->joinable() && !onLoopThread()) mThread->join();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
