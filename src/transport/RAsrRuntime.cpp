/*
 * Holds a LoopPool built for the requested thread count and lends it out as a shared_ptr, so a
 * borrower's copy can outlive this object.
 */
#include <vessik/speech/RAsrRuntime.h>

#include <utility>

#include "transport/LoopPool.h"

namespace com {
namespace vessik {
namespace speech {

struct RAsrRuntime::Impl {
    std::shared_ptr<internal::LoopPool> pool;
};

RAsrRuntime::RAsrRuntime(unsigned threads)
    : mImpl(new Impl{std::make_shared<internal::LoopPool>(threads)}) {}

RAsrRuntime::~RAsrRuntime() {
    // Moving the pointer out leaves mImpl without a pool.
    internal::LoopPool::orphan(std::move(mImpl->pool));
}

unsigned RAsrRuntime::threads() const {
    return mImpl->pool->threads();
}

std::shared_ptr<internal::LoopPool> RAsrRuntime::loopPool() const {
    return mImpl->pool;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
