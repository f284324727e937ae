#pragma once

// Internal: one stream's call of its credentials provider on a thread of its own, for the
// policy's rebuilds. The repair thread serves every stream of the process: a provider waiting on
// a slow identity service must hold up only the stream it is for, not all the others' repairs.
// At most one call at a time; the thread is joined when the next call starts, when its result is
// taken, and on destruction (which waits for a provider still running: it may use what its
// stream owns). Not installed.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <vessik/speech/Credentials.h>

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
        if (mThread.joinable()) mThread.join();
    }

    /// Calls `provider` on a new thread unless a call is under way or its result waits to be
    /// taken; `done` runs on that thread once the result can be taken. False (logged), with
    /// nothing under way, when the system refuses the thread.
    bool start(CredentialsProvider provider, std::function<void()> done) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRunning || mResult) return true;
            mRunning = true;
        }
        if (mThread.joinable()) mThread.join();
        try {
            mThread = call(std::move(provider), std::move(done));
        } catch (const ThreadRefused& e) {
            RASR_ERROR("{}", e.what());
            std::lock_guard<std::mutex> lock(mMutex);
            mRunning = false;
            return false;
        }
        return true;
    }

    /// The result of the last call, once it has ended (null inside when the provider threw);
    /// empty while none has ended since the last take.
    std::optional<std::unique_ptr<Credentials>> take() {
        std::optional<std::unique_ptr<Credentials>> out;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRunning || !mResult) return out;
            out = std::move(mResult);
            mResult.reset();
        }
        if (mThread.joinable()) mThread.join();
        return out;
    }

  private:
    std::thread call(CredentialsProvider provider, std::function<void()> done) {
        return startThread("a credentials provider", [this, provider = std::move(provider),
                                                      done = std::move(done)] {
            std::unique_ptr<Credentials> got;
            try {
                got.reset(new Credentials(provider()));
            } catch (...) {
                RASR_ERROR("The credentials provider threw; the previous credentials are kept");
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRunning = false;
                mResult = std::move(got);
            }
            done();
        });
    }

    std::mutex mMutex;
    bool mRunning = false;
    std::optional<std::unique_ptr<Credentials>> mResult;
    std::thread mThread;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
