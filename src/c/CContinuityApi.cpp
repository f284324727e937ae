// The C interface's continuity functions: the versioned options struct converted to the C++
// policy, and the policy's counters copied out.

#include <cstddef>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/speech_c.h>

#include "c/CApiErrors.h"
#include "c/CStreamHandle.h"

using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::ContinuityStats;
using com::vessik::speech::internal::fail;
using com::vessik::speech::internal::guarded;

namespace {

// The members a caller of the first version knows; later versions only add after them.
constexpr size_t kFirstVersionSize =
    offsetof(rasr_continuity_options, ping_timeout_ms) + sizeof(uint32_t);

// The smallest size accepted from a caller. It stops right after the last member written, so
// trailing padding is not demanded and members added later do not shut out older callers.
constexpr size_t kFirstBufferVersionSize =
    offsetof(rasr_continuity_buffer, discarding) + sizeof(uint32_t);

constexpr size_t kFirstRepairsVersionSize =
    offsetof(rasr_continuity_repairs, gave_up) + sizeof(uint32_t);

// A caller of the first version knows nothing of giving up: it gets the default.
constexpr size_t kFutileRebuildsSize =
    offsetof(rasr_continuity_options, max_futile_rebuilds) + sizeof(uint32_t);
// The first version's sizeof, padding included: what such a caller puts in `size`.
static_assert(offsetof(rasr_continuity_options, max_futile_rebuilds) >=
                  (kFirstVersionSize + alignof(size_t) - 1) / alignof(size_t) * alignof(size_t),
              "a first-version caller's size would cover max_futile_rebuilds");

// Reads the first version's members unconditionally, so the caller must have checked size against
// kFirstVersionSize beforehand.
ContinuityOptions toOptions(const rasr_continuity_options& c) {
    ContinuityOptions options;
    // A shorter struct may end before this member, and reading it would go past the caller's
    // memory. In that case the default set by ContinuityOptions stays. A member added later needs
    // a size test of its own like this one.
    if (c.size >= kFutileRebuildsSize) options.maxFutileRebuilds = c.max_futile_rebuilds;
    options.bufferMs = c.buffer_ms;
    options.backoffInitialMs = c.backoff_initial_ms;
    options.backoffMaxMs = c.backoff_max_ms;
    options.pingIntervalMs = c.ping_interval_ms;
    options.pingTimeoutMs = c.ping_timeout_ms;
    return options;
}

// No size is consulted here, so out must point to a whole rasr_continuity_stats. The remaining
// figures, such as room and futileRebuilds, go out through the separate structs that do carry a
// size.
void toStats(const ContinuityStats& s, rasr_continuity_stats* out) {
    out->written = s.written;
    out->sent = s.sent;
    out->replayed = s.replayed;
    out->discarded = s.discarded;
    out->unreplayed = s.unreplayed;
    out->replays = s.replays;
    out->rebuilds = s.rebuilds;
    out->held = s.held;
    out->unsent = s.unsent;
}

}  // namespace

extern "C" {

rasr_status rasr_stream_set_continuity(rasr_stream* stream,
                                       const rasr_continuity_options* options) {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        if (rasr_status st = com::vessik::speech::internal::refuseInherited(stream)) return st;
        // The null test has to come before size is read. A size too small to cover ping_timeout_ms
        // is refused, because toOptions would read members the caller never supplied.
        if (options == nullptr || options->size < kFirstVersionSize) {
            return fail(RASR_ERR_INVALID_ARGUMENT,
                        "fill the continuity options with rasr_continuity_options_init");
        }
        // Converting first lets the check below judge the complete policy, including a default
        // filled in for an older caller.
        const ContinuityOptions converted = toOptions(*options);
        // A null result means nothing is wrong; otherwise the returned text becomes the message
        // that rasr_last_error reports.
        if (const char* problem = com::vessik::speech::continuityOptionsProblem(converted)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, problem);
        }
        return stream->impl.setContinuity(converted);
    });
}

rasr_status rasr_stream_continuity_stats(rasr_stream* stream, rasr_continuity_stats* out) {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        if (rasr_status st = com::vessik::speech::internal::refuseInherited(stream)) return st;
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the stats");
        toStats(stream->impl.continuityStats(), out);
        return RASR_OK;
    });
}

// The caller sets size before the call, and it is read but never written. On a refusal the figures
// in out are left as they were.
rasr_status rasr_stream_continuity_buffer(rasr_stream* stream, rasr_continuity_buffer* out) {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        if (rasr_status st = com::vessik::speech::internal::refuseInherited(stream)) return st;
        if (out == nullptr || out->size < kFirstBufferVersionSize) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "set the buffer figures' size to their sizeof");
        }
        // One call supplies all three figures, so they come from the same ContinuityStats rather
        // than from separate queries.
        const ContinuityStats s = stream->impl.continuityStats();
        out->room = s.room;
        out->discard_episodes = s.discardEpisodes;
        out->discarding = s.discarding ? 1 : 0;
        return RASR_OK;
    });
}

rasr_status rasr_stream_continuity_repairs(rasr_stream* stream, rasr_continuity_repairs* out) {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        if (rasr_status st = com::vessik::speech::internal::refuseInherited(stream)) return st;
        // The size must reach the end of gave_up, the last member written below; anything smaller
        // would let the writes run past the caller's struct.
        if (out == nullptr || out->size < kFirstRepairsVersionSize) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "set the repair figures' size to their sizeof");
        }
        const ContinuityStats s = stream->impl.continuityStats();
        out->futile_rebuilds = s.futileRebuilds;
        // The flag crosses into C as exactly 1 or 0.
        out->gave_up = s.gaveUp ? 1 : 0;
        return RASR_OK;
    });
}
}
