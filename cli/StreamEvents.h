#pragma once

// rasr stream's side of the library's callback: what the transport's thread and the streaming
// loop share, and how each event is printed and noted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <vessik/speech/RAsrEvent.h>

#include "Commands.h"
#include "Output.h"

namespace rasr_cli {

using Clock = std::chrono::steady_clock;

enum class OutputMode { Terminal, Json, Text };

/// Everything the callback (on the transport's thread) and the streaming loop share.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;

    bool opened = false;
    bool started = false;
    bool ended = false;
    bool failed = false;
    bool closingByUs = false;
    bool repairs = false;  // the library repairs lost connections (continuity)
    std::string failure;
    bool outputFailed = false;  // standard output refused a write: nothing more is printed
    int outputErr = 0;

    bool endSent = false;
    Clock::time_point endSentAt;
    bool haveFirstAudio = false;
    Clock::time_point firstAudioAt;
    bool haveFirstResult = false;
    Clock::time_point firstResultAt;
    bool haveFinalAfterEnd = false;
    Clock::time_point finalAfterEndAt;

    bool interimShown = false;
    size_t finals = 0;

    /// Marks the run failed with `reason`, unless it already failed or we are closing.
    void fail(const std::string& reason);
};

/// What rasr takes from one event, read through its typed accessors.
struct Seen {
    int type = 0;
    int code = 0;
    std::string text;
    /// "open", "fail", "close", "started", "result", "end", "error", "bad-reply" or "other".
    std::string kind;
    std::vector<Segment> segments;  // result
    std::string error;              // error: "code message"
    std::string reason;             // fail: why the connection failed
};

/// Reads `ev` (which stays the caller's; its older getters are not const).
Seen seenOf(com::vessik::speech::RAsrEvent& ev);

/// Prints the events; every call is made with the session's mutex held.
class Printer {
  public:
    Printer(const Io& io, OutputMode mode, Clock::time_point t0) : mIo(io), mMode(mode), mT0(t0) {}

    void event(Session& s, const Seen& seen);
    /// Ends a half-drawn interim line before anything else is printed.
    void finishLine(Session& s);

  private:
    std::string resultLines(Session& s, const std::vector<Segment>& segments) const;
    void emit(Session& s, const std::string& out);

    const Io& mIo;
    OutputMode mMode;
    Clock::time_point mT0;
};

/// The callback's work: prints `ev`, notes what it means in the session (taking its mutex) and
/// wakes the loop; frees `ev`. `uri` names the service in a failure.
void onEvent(Session& s, Printer& printer, const std::string& uri,
             com::vessik::speech::RAsrEvent* ev);

}  // namespace rasr_cli
