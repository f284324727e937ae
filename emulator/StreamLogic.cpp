#include "StreamLogic.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Auth.h"
#include "Emulator.h"
#include "JsonParse.h"

namespace rasr_emulator {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void kv(Writer& w, const char* k, const std::string& v) {
    w.Key(k);
    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

std::string startReply(const std::string& traceId) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "resp_type", "START");
    kv(w, "trace_id", traceId);
    w.EndObject();
    return sb.GetString();
}

std::string errorReply(const std::string& traceId, const std::string& code,
                       const std::string& message) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "resp_type", "ERROR");
    kv(w, "trace_id", traceId);
    kv(w, "error_code", code);
    kv(w, "error_msg", message);
    w.EndObject();
    return sb.GetString();
}

std::string endReply(const std::string& traceId, const std::string& reason) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "resp_type", "END");
    kv(w, "trace_id", traceId);
    kv(w, "reason", reason);
    w.EndObject();
    return sb.GetString();
}

std::string eventReply(const std::string& traceId, const std::string& event) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "resp_type", "EVENT");
    kv(w, "trace_id", traceId);
    kv(w, "EVENT", event);
    w.EndObject();
    return sb.GetString();
}

std::string resultReply(const std::string& traceId, const Segment& seg) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "resp_type", "RESULT");
    kv(w, "trace_id", traceId);
    w.Key("segments");
    w.StartArray();
    w.StartObject();
    w.Key("start_time");
    w.Int64(seg.startMs);
    w.Key("end_time");
    w.Int64(seg.endMs);
    w.Key("is_final");
    w.Bool(seg.isFinal);
    w.Key("result");
    w.StartObject();
    kv(w, "text", seg.text);
    w.Key("score");
    w.Double(seg.score);
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return sb.GetString();
}

std::string errorBody(const std::string& code, const std::string& message) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "error_code", code);
    kv(w, "error_msg", message);
    w.EndObject();
    return sb.GetString();
}

template <typename JsonValue>
std::string parseSettings(const JsonValue& config, Mode mode, Settings* out) {
    if (!config.IsObject()) return "\"config\" must be an object";
    Settings s;
    s.mode = mode;
    auto str = [&](const char* name, std::string* v, bool required) -> std::string {
        auto it = config.FindMember(name);
        if (it == config.MemberEnd()) {
            return required ? std::string("\"") + name + "\" is required" : std::string();
        }
        if (!it->value.IsString()) return std::string("\"") + name + "\" must be a string";
        *v = std::string(it->value.GetString(), it->value.GetStringLength());
        return std::string();
    };
    auto yesNo = [&](const char* name, bool* v) -> std::string {
        std::string text = *v ? "yes" : "no";
        std::string err = str(name, &text, false);
        if (!err.empty()) return err;
        if (text != "yes" && text != "no") return std::string("\"") + name + "\" must be yes or no";
        *v = text == "yes";
        return std::string();
    };
    auto integer = [&](const char* name, int* v, int lo, int hi) -> std::string {
        auto it = config.FindMember(name);
        if (it == config.MemberEnd()) return std::string();
        if (!it->value.IsInt()) return std::string("\"") + name + "\" must be an integer";
        const int x = it->value.GetInt();
        if (x < lo || x > hi) {
            return std::string("\"") + name + "\" must be between " + std::to_string(lo) + " and " +
                   std::to_string(hi);
        }
        *v = x;
        return std::string();
    };
    std::string format;
    std::string err = str("audio_format", &format, true);
    if (!err.empty()) return err;
    if (!lookupAudioFormat(format, &s.format)) {
        return "unknown audio_format \"" + format +
               "\" (pcm16k16bit, pcm8k16bit, ulaw16k8bit, ulaw8k8bit, alaw16k8bit, alaw8k8bit)";
    }
    err = str("property", &s.property, true);
    if (!err.empty()) return err;
    if (s.property.empty() || s.property.size() > 64) return "\"property\" must be a short name";
    for (char c : s.property) {
        if (!isNameChar(c)) return "\"property\" may hold only letters, digits, '_' and '-'";
    }
    if (!(err = yesNo("add_punc", &s.addPunc)).empty()) return err;
    if (!(err = yesNo("interim_results", &s.interim)).empty()) return err;
    if (!(err = integer("vad_head", &s.vadHeadMs, 0, 60000)).empty()) return err;
    if (!(err = integer("vad_tail", &s.vadTailMs, 0, 3000)).empty()) return err;
    if (!(err = integer("max_seconds", &s.maxSeconds, 1, 60)).empty()) return err;
    *out = s;
    return std::string();
}

template std::string parseSettings<rapidjson::Value>(const rapidjson::Value&, Mode, Settings*);

struct StreamLogic::Recognition {
    Settings settings;
    std::unique_ptr<EngineStream> engine;
    std::string traceId;
    int64_t received = 0;
    int64_t maxBytes = 0;
};

StreamLogic::StreamLogic(Mode mode, std::shared_ptr<EngineFactory> engine)
    : mMode(mode), mEngine(std::move(engine)) {}

StreamLogic::~StreamLogic() = default;

void StreamLogic::ended(std::vector<Reply>& out, const std::string& reason, bool answersEnd) {
    out.push_back({Reply::Kind::End, endReply(mRec->traceId, reason), mRec->traceId, answersEnd});
    mRec.reset();
}

void StreamLogic::emitSegments(const std::vector<Segment>& segs, std::vector<Reply>& out,
                               bool answersEnd) {
    for (const Segment& s : segs) {
        out.push_back(
            {Reply::Kind::Result, resultReply(mRec->traceId, s), mRec->traceId, answersEnd});
    }
}

void StreamLogic::onText(const std::string& message, std::vector<Reply>& out) {
    rapidjson::Document doc;
    const bool parsed = com::vessik::speech::internal::parseJson(doc, message);
    const std::string trace = mRec ? mRec->traceId : newTraceId();
    auto error = [&](const char* code, const std::string& msg) {
        out.push_back({Reply::Kind::Error, errorReply(trace, code, msg), trace, false});
    };
    if (!parsed || !doc.IsObject()) {
        error(kBadMessageCode, "the message is not a JSON object");
        return;
    }
    auto cmd = doc.FindMember("command");
    if (cmd == doc.MemberEnd() || !cmd->value.IsString()) {
        error(kBadMessageCode, "the message has no \"command\" string");
        return;
    }
    const std::string command = cmd->value.GetString();
    if (command == "START") {
        if (mRec) {
            error(kAlreadyOpenCode, "a recognition is already open on this connection");
            return;
        }
        auto config = doc.FindMember("config");
        if (config == doc.MemberEnd()) {
            error(kBadConfigCode, "START needs a \"config\" object");
            return;
        }
        Settings settings;
        const std::string err = parseSettings(config->value, mMode, &settings);
        if (!err.empty()) {
            error(kBadConfigCode, err);
            return;
        }
        std::string engineError;
        std::unique_ptr<EngineStream> engine = mEngine->open(settings, &engineError);
        if (!engine) {
            error(kUnsupportedCode, engineError);
            return;
        }
        mRec = std::make_unique<Recognition>();
        mRec->settings = settings;
        mRec->engine = std::move(engine);
        mRec->traceId = trace;
        mRec->maxBytes = int64_t(settings.maxSeconds) * settings.format.bytesPerSecond();
        mEverStarted = true;
        mLastTraceId = trace;
        out.push_back({Reply::Kind::Start, startReply(trace), trace, false});
    } else if (command == "END") {
        bool cancel = false;
        auto c = doc.FindMember("cancel");
        if (c != doc.MemberEnd()) {
            if (!c->value.IsBool()) {
                error(kBadMessageCode, "\"cancel\" must be true or false");
                return;
            }
            cancel = c->value.GetBool();
        }
        if (!mRec) {
            const std::string t = mLastTraceId.empty() ? trace : mLastTraceId;
            out.push_back({Reply::Kind::End, endReply(t, "NORMAL"), t, true});
            return;
        }
        if (cancel) {
            ended(out, "CANCEL", true);
            return;
        }
        std::vector<Segment> segs;
        mRec->engine->finish(segs);
        emitSegments(segs, out, true);
        ended(out, "NORMAL", true);
    } else {
        error(kBadMessageCode, "unknown command \"" + command + "\"");
    }
}

void StreamLogic::onBinary(const std::string& audio, std::vector<Reply>& out) {
    if (!mRec) {
        if (!mEverStarted) {
            const std::string trace = newTraceId();
            out.push_back({Reply::Kind::Error,
                           errorReply(trace, kNoStartCode, "audio before START"), trace, false});
        }
        // After a server-side ending, audio still in flight is dropped until the next START.
        return;
    }
    Recognition& r = *mRec;
    const int64_t room = r.maxBytes - r.received;
    const bool exceeds = int64_t(audio.size()) > room;
    const size_t take = exceeds ? size_t(room) : audio.size();
    std::vector<Segment> segs;
    r.engine->feed(audio.data(), take, segs);
    r.received += int64_t(take);

    const int64_t head = r.settings.vadHeadMs;
    const int64_t first = r.engine->firstSpeechMs();
    const int64_t receivedMs = r.received * 1000 / r.settings.format.bytesPerSecond();
    // vad_head 0 switches the limit off.
    if (head > 0 && ((first < 0 && receivedMs >= head) || first >= head)) {
        out.push_back({Reply::Kind::Event, eventReply(r.traceId, "EXCEEDED_SILENCE"), r.traceId});
        ended(out, "EXCEEDED_SILENCE", false);
        return;
    }
    if (mMode == Mode::Sentence) {
        for (size_t i = 0; i < segs.size(); ++i) {
            if (segs[i].isFinal) {
                segs.resize(i + 1);
                emitSegments(segs, out, false);
                out.push_back({Reply::Kind::Event, eventReply(r.traceId, "VOICE_END"), r.traceId});
                ended(out, "VOICE_END", false);
                return;
            }
        }
    }
    emitSegments(segs, out, false);
    if (exceeds) {
        out.push_back({Reply::Kind::Event, eventReply(r.traceId, "EXCEEDED_AUDIO"), r.traceId});
        segs.clear();
        r.engine->finish(segs);
        emitSegments(segs, out, false);
        ended(out, "EXCEEDED_AUDIO", false);
    }
}

void StreamLogic::onBacklogFull(size_t waiting, size_t limit, std::vector<Reply>& out) {
    const std::string trace = mRec ? mRec->traceId : newTraceId();
    const std::string msg = "audio arrives faster than it can be decoded (" +
                            std::to_string(waiting) + " bytes waiting, limit " +
                            std::to_string(limit) + "): the recognition is ended";
    out.push_back({Reply::Kind::Error, errorReply(trace, kBacklogCode, msg), trace, false});
    // Going on would leave a hole in the audio that no result could show.
    mRec.reset();
}

}  // namespace rasr_emulator
