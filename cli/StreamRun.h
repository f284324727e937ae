#pragma once

// One run of rasr stream once its options are read and its first piece of audio is in hand:
// connect, open the recognition, send the audio, END, the final result, the summary.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <vessik/speech/RAsrClient.h>

#include "Args.h"
#include "Common.h"
#include "LevelMeter.h"
#include "StreamEvents.h"
#include "Wav.h"

namespace rasr_cli {

/// The bounds of --chunk-ms and --rate.
constexpr long kMinChunkMs = 10, kMaxChunkMs = 10000;
constexpr long kMinRate = 8000, kMaxRate = 192000;

/// What the options say, all checked before the first byte goes out.
struct StreamSettings {
    com::vessik::speech::STREAM_MODE mode = com::vessik::speech::_SHORT;
    long chunkMs = 100, rate = 16000, timeoutS = 30;
    size_t pieceBytes = 0;  // audio per message, whole samples
    bool paced = true;
    bool continuity = true;  // the library holds and replays audio through repairs
    OutputMode output = OutputMode::Json;
    std::string base, project, caFile, uri;
    std::string proxy;  // "" for direct
};

class StreamRun {
  public:
    StreamRun(const Io& io, const StreamSettings& st, AudioSource& audio);

    /// The run from its first piece of audio on; the exit status.
    int run(const ParsedArgs& args, const Credentials& creds, std::string first);

  private:
    // The phases, in order; each returns kGoOn or the exit status.
    int setUp(const ParsedArgs& args, const Credentials& creds);
    int connect(const Credentials& creds);
    int openRecognition();
    int sendAudio(std::string piece);
    int awaitEnd();
    bool awaitEndReply(int stopAt);
    int finish();
    size_t lookAtQueue();
    void lookUntilDrained();
    int cancelled();
    std::string summary() const;

    bool awaitRoom(size_t pieceBytes);
    bool awaitBufferRoom(size_t pieceBytes);
    bool waitFor(Clock::time_point deadline, const std::function<bool()>& done, int stopAtCtrlC);
    void pauseUntil(Clock::time_point until);
    bool serviceStopped();
    void showLevel();
    int stopped();
    int fail(const std::string& reason);
    void closingByUs();
    std::chrono::seconds timeout() const { return std::chrono::seconds(mSt.timeoutS); }
    bool settled() const { return mSession.failed || mSession.outputFailed; }

    const Io& mIo;
    const StreamSettings& mSt;
    AudioSource& mAudio;
    const std::string mUriShown;
    const Clock::time_point mT0;
    const double mBytesPerSecond;
    const size_t mAheadBytes;    // the most audio written ahead of the network
    uint64_t mWrittenBytes = 0;  // handed to writeAudio
    // Since when the policy's buffer has had no room for the next piece; the epoch when it has.
    Clock::time_point mNoRoomSince{};
    uint64_t mOutBytes = 0;  // of those, the most seen gone out (lookAtQueue)
    size_t mPieces = 0;
    com::vessik::speech::ContinuityStats mContinuityStats;  // at the end of the run
    bool mEndedByService = false;
    bool mCutShort = false;         // Ctrl-C while the audio was going out
    bool mInterruptedWait = false;  // Ctrl-C while waiting for the final result after END
    bool mCancelled = false;        // a second Ctrl-C abandoned the recognition
    Session mSession;
    Printer mPrinter;
    LevelMeter mMeter;  // drawn with the session's mutex held, as the printer draws
    // Declared after the session and the printer: the client (and with it the transport's thread,
    // which calls back into them) goes first.
    com::vessik::speech::RAsrClient mClient;
};

}  // namespace rasr_cli
