#pragma once

// Internal: when the next rebuild of a broken stream may start. The first attempt after a
// connection that had opened is immediate (a drop is usually a passing fault); each attempt that
// fails without ever opening doubles the wait, from `initial` up to `max`, and the wait actually
// taken is drawn between half and all of it, so that streams broken by one outage do not come
// back in step. Pure: the caller passes the time and the random draw.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class Backoff {
  public:
    using Clock = std::chrono::steady_clock;

    Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max)
        : mInitial(std::max<int64_t>(1, initial.count())),
          mMax(std::max<int64_t>(mInitial, max.count())) {}

    /// The connection opened: the next loss is retried at once.
    void succeeded() { mFailures = 0; }

    /// An attempt failed without opening, at `now`; `draw` is uniform in [0, 1).
    void failed(Clock::time_point now, double draw) {
        const int64_t full = waitFor(mFailures);
        ++mFailures;
        const int64_t taken = full / 2 + static_cast<int64_t>((full - full / 2) * draw);
        mNotBefore = now + std::chrono::milliseconds(taken);
    }

    /// Whether an attempt may start at `now`.
    bool due(Clock::time_point now) const { return mFailures == 0 || now >= mNotBefore; }

    /// The unjittered wait after `failures` failed attempts in a row.
    int64_t waitFor(int failures) const {
        int64_t wait = mInitial;
        for (int i = 0; i < failures && wait < mMax; ++i) wait *= 2;
        return std::min(wait, mMax);
    }

    int failures() const { return mFailures; }
    /// The earliest time an attempt may start (in the past while none failed).
    Clock::time_point notBefore() const {
        return mFailures == 0 ? Clock::time_point{} : mNotBefore;
    }

  private:
    const int64_t mInitial;
    const int64_t mMax;
    int mFailures = 0;
    Clock::time_point mNotBefore{};
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
