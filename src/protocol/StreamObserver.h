#pragma once

// Internal: the streams' happenings for programs that wait for them or measure them (the tests,
// the load tool). The log tells people the same things, but its lines are output, free to change
// wording; this seam is what a program relies on. Not installed; exported only so that test and
// tool executables linking the shared library can reach it.
//
// Nothing is reported while no observer is installed, and reporting costs one atomic load then.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <vessik/speech/Export.h>

#include "protocol/StreamReplies.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// One happening on a stream, reported as it happens, on the thread where it happens.
struct StreamHappening {
    enum Kind {
        /// writeAudio handed a piece of `bytes` bytes to the connection (the application's thread).
        AudioSent,
        /// A server message arrived; `payload` is it, not yet read (the connection's worker
        /// thread, before any event of the message reaches the callback).
        ReplyReceived,
        /// The message is handled: its status is set and its event delivered; `reply` is what it
        /// said (the worker thread). Not reported when the callback destroyed the transport.
        ReplyHandled,
    };
    Kind kind = AudioSent;
    std::string_view key;  ///< the stream's client key
    std::chrono::steady_clock::time_point at;
    size_t bytes = 0;                    ///< AudioSent
    std::string_view payload;            ///< ReplyReceived
    const StreamReply* reply = nullptr;  ///< ReplyHandled
};

using StreamObserver = std::function<void(const StreamHappening&)>;

/// Installs the process's one observer, replacing the previous one; an empty function removes it.
/// The observer is called synchronously on the reporting thread, possibly from several threads at
/// once; it must return quickly and must not call into the stream nor call this. When this
/// returns, no call of the previous observer is under way any more.
VESSIK_SPEECH_API void setStreamObserver(StreamObserver observer);

/// Reports a happening to the observer, if one is installed (the library's own call sites).
void reportAudioSent(const std::string& key, size_t bytes);
void reportReplyReceived(const std::string& key, const std::string& payload);
void reportReplyHandled(const std::string& key, const StreamReply& reply);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
