// The worker's lines belong to the transport it runs.
#define RASR_LOG_UNIT "WebSocketClient"
#include "transport/EventLoop.h"

#include <exception>
#include <utility>

#include "common/ThreadStart.h"
#include "log/Log.h"
#include "transport/LoopPool.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

EventLoop::EventLoop(std::shared_ptr<LoopPool> pool)
    : mPool(std::move(pool)), mWorker(std::make_shared<std::atomic<std::thread::id>>()) {}

EventLoop::~EventLoop() {
    if (mThread && mThread->joinable()) mThread->detach();
}

void EventLoop::attach(Endpoint& endpoint) {
    if (mPool) {
        endpoint.init_asio(&mPool->context());
    } else {
        endpoint.init_asio();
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

void EventLoop::runUntilOver(Endpoint& endpoint,
                             const std::function<void(const std::string&)>& threw) {
    for (;;) {
        // The loop can resume after a handler threw; it must not take the process down. The
        // handler that threw was its one connection's, which no handler may run for again.
        std::string what;
        try {
            endpoint.run();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        RASR_ERROR("WebSocketClient event loop error {}", what);
        if (threw) threw(what);
    }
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
