#pragma once
// The streaming protocol of one WebSocket connection, free of any I/O: commands and audio in,
// replies out, in order. Runs on one thread at a time (the network thread for fast engines, a
// serial queue on the worker pool for slow ones).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine.h"

namespace rasr_emulator {

struct Reply {
    enum class Kind { Start, Result, Event, End, Error };
    Kind kind;
    std::string text;
    std::string traceId;
    bool answersEnd = false;  // produced by an END command
};

class StreamLogic {
  public:
    StreamLogic(Mode mode, std::shared_ptr<EngineFactory> engine);
    ~StreamLogic();

    void onText(const std::string& message, std::vector<Reply>& out);
    void onBinary(const std::string& audio, std::vector<Reply>& out);
    // An audio message was refused, `waiting` bytes being queued for the decoder already: ERROR,
    // and the open recognition (if any) ends.
    void onBacklogFull(size_t waiting, size_t limit, std::vector<Reply>& out);
    bool recognitionOpen() const { return mRec != nullptr; }

  private:
    struct Recognition;
    void ended(std::vector<Reply>& out, const std::string& reason, bool answersEnd);
    void emitSegments(const std::vector<Segment>& segs, std::vector<Reply>& out, bool answersEnd);

    Mode mMode;
    std::shared_ptr<EngineFactory> mEngine;
    bool mEverStarted = false;
    std::string mLastTraceId;
    std::unique_ptr<Recognition> mRec;
};

// Reply texts, shared with the one-shot endpoint and the fault injection.
std::string startReply(const std::string& traceId);
std::string errorReply(const std::string& traceId, const std::string& code,
                       const std::string& message);
std::string endReply(const std::string& traceId, const std::string& reason);
std::string eventReply(const std::string& traceId, const std::string& event);
std::string resultReply(const std::string& traceId, const Segment& seg);
std::string errorBody(const std::string& code, const std::string& message);  // HTTP error body

// Parses and validates the START "config" object (or the one-shot "config"); empty on success.
// `oneShot` needs only audio_format and property.
template <typename JsonValue>
std::string parseSettings(const JsonValue& config, Mode mode, Settings* out);

}  // namespace rasr_emulator
