#pragma once
// The texts the emulator sends: streaming replies (compact JSON, see Emulator.h) and the HTTP
// error body, all written by one writer, which the fault injection uses for its malformed shapes.

#include <cstdint>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Engine.h"

namespace rasr_emulator {

// One streaming reply, as StreamLogic produces them.
struct Reply {
    enum class Kind { Start, Result, Event, End, Error };
    Kind kind;
    std::string text;
    std::string traceId;
    bool answersEnd = false;  // produced by an END command
};

// {"resp_type":TYPE,"trace_id":T, then the members added, in order}
class ReplyWriter {
  public:
    ReplyWriter(const char* type, const std::string& traceId);
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    ReplyWriter& text(const char* key, const std::string& value);
    ReplyWriter& number(const char* key, int64_t value);
    // "segments":[{"start_time":..,"end_time":..,"is_final":..,"result":{"text":..,"score":..}}],
    // without "result" when `withResult` is false.
    ReplyWriter& segment(const Segment& seg, bool withResult = true);
    std::string done();

  private:
    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
};

std::string startReply(const std::string& traceId);
std::string errorReply(const std::string& traceId, const std::string& code,
                       const std::string& message);
std::string endReply(const std::string& traceId, const std::string& reason);
std::string eventReply(const std::string& traceId, const std::string& event);
std::string resultReply(const std::string& traceId, const Segment& seg);
// {"error_code":C,"error_msg":M}, the body of every HTTP refusal.
std::string errorBody(const std::string& code, const std::string& message);

}  // namespace rasr_emulator
