#pragma once

/// @file
/// The opt-in policy that keeps a stream's audio through connects, drops and rebuilds
/// (RAsrClient::setContinuity), and the counters that show what it did.

#include <cstdint>

namespace com {
namespace vessik {
namespace speech {

/// How a stream keeps its audio when the connection is not usable. Without it (the default) a
/// piece written then is dropped.
struct ContinuityOptions {
    /// Audio kept at most, in milliseconds of the configured audio format: what waits to be sent
    /// and what was sent but is not yet part of a final result, together. When full, the oldest
    /// goes first, and the loss is counted and logged. A piece the connection takes at once is
    /// sent whole whatever the bound. From kMinBufferMs to kMaxBufferMs; memory follows what is
    /// held, not this bound.
    uint32_t bufferMs = 30000;
    /// The smallest bufferMs that setContinuity takes.
    static constexpr uint32_t kMinBufferMs = 1000;
    /// The largest bufferMs that setContinuity takes.
    static constexpr uint32_t kMaxBufferMs = 3600000;
    ///@{
    /// Spacing of rebuilds that keep failing: the first retry after a drop is immediate, then
    /// the wait doubles from backoffInitialMs up to backoffMaxMs, each wait drawn at random
    /// between half of it and all of it.
    uint32_t backoffInitialMs = 100;
    uint32_t backoffMaxMs = 10000;
    ///@}
    ///@{
    /// Dead-peer detection: a ping after pingIntervalMs without a frame from the service, and
    /// the connection is taken as failed (and repaired) when pingIntervalMs + pingTimeoutMs pass
    /// without any. 0 switches it off.
    uint32_t pingIntervalMs = 5000;
    uint32_t pingTimeoutMs = 5000;
    ///@}
    /// A connection that opens but ends before carrying audio to a final result (and before it
    /// lived ten seconds) counts as a failed attempt for the back-off. After this many of them in
    /// a row the stream stops rebuilding: a service that drops the same replayed audio every time
    /// would otherwise be hammered for ever. The application then gets a CONNECTION_FAIL event
    /// that names the reason and the count, and may call start again (the held audio is replayed
    /// into it). 0: never give up.
    uint32_t maxFutileRebuilds = 8;
};

/// What the policy did on one stream so far, in bytes of audio unless named otherwise.
struct ContinuityStats {
    uint64_t written = 0;     ///< handed to writeAudio
    uint64_t sent = 0;        ///< handed to a connection, replays included
    uint64_t replayed = 0;    ///< sent again into a new recognition after a loss
    uint64_t discarded = 0;   ///< never sent: the buffer was full
    uint64_t unreplayed = 0;  ///< sent once, then let go unconfirmed to make room
    uint64_t replays = 0;     ///< recognitions that began with a replay
    uint64_t rebuilds = 0;    ///< new connections the policy built
    uint64_t held = 0;        ///< held now: not yet sent, or sent and not yet final
    uint64_t unsent = 0;      ///< of those, not yet sent
    /// What can still be written before the oldest audio has to go: bufferMs in bytes less
    /// `held`. A source that can wait (a file) writes a piece only while this covers it.
    uint64_t room = 0;
    /// Times the buffer began letting audio go (`discarded` or `unreplayed` grew after a piece
    /// that let nothing go): it grows at the first loss of each episode.
    uint64_t discardEpisodes = 0;
    /// The last piece written made the buffer let audio go: an episode is under way.
    bool discarding = false;

    // Giving up (maxFutileRebuilds).
    uint64_t futileRebuilds = 0;  ///< connections in a row that ended before any final result
    bool gaveUp = false;          ///< maxFutileRebuilds was reached; no rebuild until start
};

/// Why RAsrClient::setContinuity refuses `options`, or nullptr when it takes them.
inline const char* continuityOptionsProblem(const ContinuityOptions& options) {
    if (options.bufferMs < ContinuityOptions::kMinBufferMs ||
        options.bufferMs > ContinuityOptions::kMaxBufferMs) {
        return "the continuity buffer must hold from 1000 to 3600000 ms of audio";
    }
    return nullptr;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
