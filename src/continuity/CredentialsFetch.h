#pragma once

// Internal: one stream's call of its credentials provider on a thread of its own, for the
// policy's rebuilds. The repair thread serves every stream of the process: a provider waiting on
// a slow identity service must hold up only the stream it is for, not all the others' repairs.
// At most one call at a time; the thread is joined when the next call starts and when its result
// is taken. Destruction waits a moment for a call under way and then lets it go: a provider held
// up by a slow identity service must not hold up the client being destroyed. The thread keeps
// what it uses (its copy of the provider, and the state below) alive until it ends. Not
// installed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>


#include <vessik/speech/Credentials.h>

#include "common/ThisProcess.h"
#include "common/ThreadStart.h"
#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class CredentialsFetch {
  public:
    CredentialsFetch() = default;
    CredentialsFetch(const CredentialsFetch&) = delete;
    CredentialsFetch& operator=(const CredentialsFetch&) = delete;
    ~CredentialsFetch() {
        if (!mThread.joinable()) return;
        // A copy inherited by a child of fork: the thread is the parent's, and the state may have
        // been copied mid-call, its mutex held.
        if (mPid != thisProcess()) {
            mThread.detach();
            return;
        }
        std::unique_lock<std::mutex> lock(mState->mutex);
        const bool ended = mState->ended.wait_for(lock, std::chrono::milliseconds(500),
                                                  [this] { return !mState->running; });
        lock.unlock();
        if (ended) {
            mThread.join();
            return;
        }
        RASR_WARN("The credentials provider is still running; its result will not be used");
        mThread.detach();
    }

    /// Calls `provider` on a new thread unless a call is under way or its result waits to be
    /// taken; `done` runs on that thread once the result can be taken. False (logged), with
    /// nothing under way, when the system refuses the thread.
    bool start(CredentialsProvider provider, std::function<void()> done) {
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (mState->running || mState->result) return true;
            mState->running = true;
        }
        if (mThread.joinable()) mThread.join();
        mPid = thisProcess();
        try {
            mThread = call(std::move(provider), std::move(done));
        } catch (const ThreadRefused& e) {
            RASR_ERROR("{}", e.what());
            std::lock_guard<std::mutex> lock(mState->mutex);
            mState->running = false;
            return false;
        }
        return true;
    }

    /// The result of the last call, once it has ended (null inside when the provider threw);
    /// empty while none has ended since the last take.
    std::optional<std::unique_ptr<Credentials>> take() {
        std::optional<std::unique_ptr<Credentials>> out;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (mState->running || !mState->result) return out;
            out = std::move(mState->result);
            mState->result.reset();
        }
        if (mThread.joinable()) mThread.join();
        return out;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool running = false;
        std::optional<std::unique_ptr<Credentials>> result;
    };

    // The thread works on the shared state only, so that it may outlive this object.
    std::thread call(CredentialsProvider provider, std::function<void()> done) {
        return startThread(
            "a credentials provider",
            [state = mState, provider = std::move(provider), done = std::move(done)] {
                std::unique_ptr<Credentials> got;
                try {
                    got.reset(new Credentials(provider()));
                } catch (...) {
                    RASR_ERROR("The credentials provider threw; the previous credentials are kept");
                }
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->running = false;
                    state->result = std::move(got);
                }
                state->ended.notify_all();
                done();
            });
    }

    const std::shared_ptr<State> mState = std::make_shared<State>();
    pid_t mPid = 0;  // where mThread runs
    std::thread mThread;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
