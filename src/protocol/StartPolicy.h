#pragma once

// Internal: when the START command goes out on a stream. RAsrClient asks this at its three
// decision points (launching, writing audio, repairing an ended recognition) and does what it
// says; the rules live here, in one place:
//
// - No start without settings: the service refuses a START without them, and every write would
//   then rebuild the connection, so a connection is not even launched.
// - On a usable connection, START goes out right before the first audio of a recognition, once
//   per recognition: not when the server has already acknowledged one (status
//   TYPE_SENTENCESTART), and not again after it was sent.
// - A recognition that ended on a live connection (status TYPE_SENTENCEEND) is reopened there with
//   one START. Until the server acknowledges it the status still reads "ended"; a second START
//   would meet a recognition already open, which the server refuses with an error that costs the
//   connection, so none goes out until the acknowledgement count has moved.
// - A new connection starts with nothing sent and nothing outstanding.
//
// Decisions only: sending and logging stay with RAsrClient. Header-only, used on the
// application's thread only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <vessik/speech/RAsrEvent.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class StartPolicy {
  public:
    /// Whether a connection may be launched with these settings (the text setConfig composed).
    static bool canLaunch(const std::string& settings) { return !settings.empty(); }

    /// A new connection replaces the previous one.
    void newConnection() {
        mSendstart = false;
        mReopenAt = -1;
    }

    /// Before audio on a usable connection whose status is `status`: whether START must go first.
    /// An acknowledged recognition leaves no START outstanding: one reopen asked for on a status
    /// read just before the acknowledgement arrived sends nothing, and must not leave the next
    /// END waiting for an acknowledgement that will never come.
    bool startDue(int status) {
        if (status == RAsrEvent::TYPE_SENTENCESTART) {
            mReopenAt = -1;
            return false;
        }
        return !mSendstart;
    }
    /// START was handed to the connection (whether or not it could send it).
    void startSent() { mSendstart = true; }

    /// The recognition has ended on a live connection that has counted `acks` START
    /// acknowledgements so far. True: open the next one now (startDue then holds). False: the
    /// START asked for last time is still unacknowledged; wait for it.
    bool reopen(int64_t acks) {
        if (mReopenAt >= 0 && acks == mReopenAt) return false;
        mSendstart = false;
        mReopenAt = acks;
        return true;
    }

    /// Without the continuity policy, the stream's clock: the application wrote `len` more bytes.
    void wrote(size_t len) { mWritten += len; }
    /// START went out for a recognition whose first byte is the next one written.
    void recognitionBegins() { mOrigin->store(static_cast<int64_t>(mWritten)); }
    /// Where the recognition under way began, in bytes of the stream; -1 before the first. Read
    /// on the connection's thread.
    std::shared_ptr<const std::atomic<int64_t>> origin() const { return mOrigin; }

  private:
    // Bytes written to the stream so far, whatever became of them.
    uint64_t mWritten = 0;
    std::shared_ptr<std::atomic<int64_t>> mOrigin = std::make_shared<std::atomic<int64_t>>(-1);
    // START was sent for the current recognition on the current connection.
    bool mSendstart = false;
    // The acknowledgements the connection had counted when a START last went out to reopen an
    // ended recognition; -1 when none is outstanding.
    int64_t mReopenAt = -1;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
