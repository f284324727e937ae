#pragma once
// The streaming protocol of one WebSocket connection, free of any I/O: commands and audio in,
// replies out, in order. Runs on one thread at a time (the connection's strand for fast engines,
// the connection's lane on the decoder threads for slow ones).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "Engine.h"
#include "Replies.h"

namespace rasr_emulator {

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
    void onStart(const rapidjson::Value& command, const std::string& trace,
                 std::vector<Reply>& out);
    void onEnd(const rapidjson::Value& command, const std::string& trace, std::vector<Reply>& out);
    static void error(const std::string& trace, const char* code, const std::string& message,
                      std::vector<Reply>& out);
    void ended(std::vector<Reply>& out, const std::string& reason, bool answersEnd);
    void emitSegments(const std::vector<Segment>& segs, std::vector<Reply>& out, bool answersEnd);

    Mode mMode;
    std::shared_ptr<EngineFactory> mEngine;
    bool mEverStarted = false;
    std::string mLastTraceId;
    std::unique_ptr<Recognition> mRec;
};

}  // namespace rasr_emulator
