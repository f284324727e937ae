/*
 * Turns the commands and audio of one connection into replies appended to the caller's vector. An
 * accepted START creates the recognition in mRec, binary messages feed its engine, and the
 * client's END, a limit or a full backlog destroys it. After that the connection can take another
 * START. Whether mRec is set therefore decides how each message is treated, while mLastTraceId and
 * mEverStarted outlive it to handle messages that come late.
 */
#include "StreamLogic.h"

#include <rapidjson/document.h>

#include "Auth.h"
#include "Emulator.h"
#include "Settings.h"
#include "common/JsonParse.h"

namespace rasr_emulator {

struct StreamLogic::Recognition {
    Settings settings;
    std::unique_ptr<EngineStream> engine;
    std::string traceId;
    int64_t received = 0;
    int64_t maxBytes = 0;
};

StreamLogic::StreamLogic(Mode mode, std::shared_ptr<EngineFactory> engine)
    : mMode(mode), mEngine(std::move(engine)) {}

// Defined where Recognition is complete, which the unique_ptr needs to delete it.
StreamLogic::~StreamLogic() = default;

// Needs an open recognition and destroys it, so references into *mRec dangle afterwards and
// callers return at once.
void StreamLogic::ended(std::vector<Reply>& out, const std::string& reason, bool answersEnd) {
    out.push_back({Reply::Kind::End, endReply(mRec->traceId, reason), mRec->traceId, answersEnd});
    mRec.reset();
}

// answersEnd is true just for results produced by the client's own END, not by audio.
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
    // A fresh id becomes the recognition's own if this message is a START that succeeds.
    const std::string trace = mRec ? mRec->traceId : newTraceId();
    if (!parsed || !doc.IsObject()) {
        error(trace, kBadMessageCode, "the message is not a JSON object", out);
        return;
    }
    auto cmd = doc.FindMember("command");
    if (cmd == doc.MemberEnd() || !cmd->value.IsString()) {
        error(trace, kBadMessageCode, "the message has no \"command\" string", out);
        return;
    }
    const std::string command = cmd->value.GetString();
    if (command == "START") {
        onStart(doc, trace, out);
    } else if (command == "END") {
        onEnd(doc, trace, out);
    } else {
        error(trace, kBadMessageCode, "unknown command \"" + command + "\"", out);
    }
}

void StreamLogic::onStart(const rapidjson::Value& command, const std::string& trace,
                          std::vector<Reply>& out) {
    if (mRec) {
        error(trace, kAlreadyOpenCode, "a recognition is already open on this connection", out);
        return;
    }
    auto config = command.FindMember("config");
    if (config == command.MemberEnd()) {
        error(trace, kBadConfigCode, "START needs a \"config\" object", out);
        return;
    }
    Settings settings;
    const std::string err = parseSettings(config->value, mMode, &settings);
    if (!err.empty()) {
        error(trace, kBadConfigCode, err, out);
        return;
    }
    std::string engineError;
    // The engine is opened before any member changes, so a refused START leaves the connection as
    // it was.
    std::unique_ptr<EngineStream> engine = mEngine->open(settings, &engineError);
    if (!engine) {
        error(trace, kUnsupportedCode, engineError, out);
        return;
    }
    mRec = std::make_unique<Recognition>();
    mRec->settings = settings;
    mRec->engine = std::move(engine);
    mRec->traceId = trace;
    // Widened before multiplying to keep the product in 64 bits: 60 s at 32000 bytes per second
    // allow 1920000 bytes.
    mRec->maxBytes = int64_t(settings.maxSeconds) * settings.format.bytesPerSecond();
    mEverStarted = true;
    mLastTraceId = trace;
    out.push_back({Reply::Kind::Start, startReply(trace), trace, false});
}

void StreamLogic::onEnd(const rapidjson::Value& command, const std::string& trace,
                        std::vector<Reply>& out) {
    bool cancel = false;
    auto c = command.FindMember("cancel");
    if (c != command.MemberEnd()) {
        if (!c->value.IsBool()) {
            error(trace, kBadMessageCode, "\"cancel\" must be true or false", out);
            return;
        }
        cancel = c->value.GetBool();
    }
    // An END may cross a server-side ending on the wire; it is still answered, under the last
    // recognition's id, and cancel makes no difference here.
    if (!mRec) {
        const std::string t = mLastTraceId.empty() ? trace : mLastTraceId;
        out.push_back({Reply::Kind::End, endReply(t, "NORMAL"), t, true});
        return;
    }
    // Cancelling skips finish(), so no further results are sent.
    if (cancel) {
        ended(out, "CANCEL", true);
        return;
    }
    std::vector<Segment> segs;
    mRec->engine->finish(segs);
    emitSegments(segs, out, true);
    ended(out, "NORMAL", true);
}

// Leaves an open recognition running: a bad message costs the client just an ERROR reply.
void StreamLogic::error(const std::string& trace, const char* code, const std::string& message,
                        std::vector<Reply>& out) {
    out.push_back({Reply::Kind::Error, errorReply(trace, code, message), trace, false});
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
    // With room for 1000 bytes, a message of 1500 has 1000 fed and 500 dropped; one of exactly
    // 1000 does not exceed. As take is at most room, received cannot pass maxBytes.
    const int64_t room = r.maxBytes - r.received;
    const bool exceeds = int64_t(audio.size()) > room;
    const size_t take = exceeds ? size_t(room) : audio.size();
    std::vector<Segment> segs;
    r.engine->feed(audio.data(), take, segs);
    r.received += int64_t(take);

    const int64_t head = r.settings.vadHeadMs;
    // Negative while no speech is found. A start at or past the limit counts too: with a limit of
    // 3000 ms, one 5 s message whose speech begins at 3500 ms must still end the recognition.
    const int64_t first = r.engine->firstSpeechMs();
    // Multiplying first keeps the milliseconds: 48000 bytes at 32000 per second give 1500, not
    // 1000.
    const int64_t receivedMs = r.received * 1000 / r.settings.format.bytesPerSecond();
    // vad_head 0 switches the limit off.
    if (head > 0 && ((first < 0 && receivedMs >= head) || first >= head)) {
        out.push_back({Reply::Kind::Event, eventReply(r.traceId, "EXCEEDED_SILENCE"), r.traceId});
        ended(out, "EXCEEDED_SILENCE", false);
        return;
    }
    // The first final segment ends a sentence, and segments after it are cut off. This comes
    // before the length check, so VOICE_END wins when both apply.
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
        // These segments were already emitted above; only what finish() adds may follow.
        segs.clear();
        r.engine->finish(segs);
        emitSegments(segs, out, false);
        ended(out, "EXCEEDED_AUDIO", false);
    }
}

// Sends no END reply itself; a later END from the client is answered by onEnd through
// mLastTraceId.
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
