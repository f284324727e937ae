// The WebSocket connections: a session per accepted upgrade, its timers (idle, the stop-reading
// fault, back-pressure), its way to the decoder (on the connection's strand for fast engines, a
// lane on the decoder threads for slow ones) and its replies' way back (see EmulatorImpl.h).
// Every function here runs on the connection's strand.
#include <asio/bind_executor.hpp>

#include "EmulatorImpl.h"
#include "FaultInjection.h"
#include "Routes.h"

namespace rasr_emulator {

namespace {

// What a decoder job holds besides its payload (closure, function object, string), counted
// against the backlog so that a flood of tiny messages is bounded too.
constexpr size_t kJobCost = 256;

// A flood's round (Faults::floodReplies) every millisecond, of at most this many replies.
constexpr std::chrono::milliseconds kFloodPause(1);
constexpr uint64_t kFloodRound = 512;

}  // namespace

bool Emulator::Impl::onValidate(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    ConnectionRecord rec;
    HttpRequest request;  // an upgrade's body, if any, is not looked at
    splitHead(req.rawHead(), &rec.requestLine, &request.headers);
    rec.headers = request.headers;
    request.method = req.get_method();
    request.target = req.get_uri();
    const Faults f = faults();
    const Route route = routeOf(request.target);
    const UpgradeAnswer verdict = mEndpoints->upgrade(request, route, upgradeRefusal(f));

    rec.upgradeStatus = verdict.status;
    rec.closed = verdict.status != 101;  // a refused upgrade ends the connection with the reply
    const int id = ++mNextId;
    std::string line = "ws #" + std::to_string(id) + " " + con->get_remote_endpoint() + " " +
                       rec.requestLine + " -> " + std::to_string(verdict.status);
    line += verdict.status == 101 ? " (" + verdict.how + ")" : " (" + verdict.message + ")";
    log(line);
    for (const auto& h : rec.headers) {
        trace("  > " + h.first + ": " + maskHeader(h.first, h.second));
    }
    const uint64_t index = mRecords.add(std::move(rec));

    if (verdict.status != 101) {
        con->set_status(static_cast<websocketpp::http::status_code::value>(verdict.status));
        con->set_body(errorBody(verdict.code, verdict.message));
        con->append_header("Content-Type", "application/json");
        return false;
    }
    SessionPtr s = newSession(hdl, index, id, f, route.mode);
    s->loop = loopOf(con);
    ++mLoopSessions[s->loop];
    // Messages go to the session straight away, not through the map and its lock.
    std::weak_ptr<Session> weak = s;
    con->set_message_handler([this, weak](Hdl, Server::message_ptr msg) {
        if (auto s = weak.lock()) onMessage(s, msg);
    });
    std::lock_guard<std::mutex> lock(mSessionsMutex);
    mSessions[hdl] = std::move(s);
    return true;
}

// The status to refuse this upgrade with, 0 to let it through.
int Emulator::Impl::upgradeRefusal(const Faults& f) {
    if (f.refuseUpgradeStatus <= 0) return 0;
    if (f.refuseUpgradeCount <= 0) return f.refuseUpgradeStatus;
    return mRefusedUpgrades++ < f.refuseUpgradeCount ? f.refuseUpgradeStatus : 0;
}

Emulator::Impl::SessionPtr Emulator::Impl::newSession(Hdl hdl, uint64_t record, int id,
                                                      const Faults& f, Mode mode) {
    auto s = std::make_shared<Session>();
    s->hdl = hdl;
    s->record = record;
    s->id = id;
    s->faults = f;
    s->drop = planDrop(f, id);
    s->logic = std::make_shared<StreamLogic>(mode, mEngine);
    s->strand = mServer->get_con_from_hdl(hdl)->get_strand();
    std::weak_ptr<Session> weak = s;
    if (mDecoders) {
        StrandPtr strand = s->strand;
        s->lane = std::make_unique<DecoderLane>(
            *mDecoders, mBacklog, s->logic, [this, weak, strand](std::vector<Reply> out) {
                asio::post(*strand, [this, weak, out = std::move(out)]() {
                    if (auto s = weak.lock()) deliver(s, out);
                });
            });
    }
    s->out = std::make_shared<OutgoingQueue>(s->strand, f.replyDelayMs,
                                             [this, weak](const std::string& t) {
                                                 if (auto s = weak.lock()) send(s, t);
                                             });
    asio::io_context& loop = s->strand->context();
    s->idleTimer = std::make_unique<asio::steady_timer>(loop);
    s->resumeTimer = std::make_unique<asio::steady_timer>(loop);
    s->pressureTimer = std::make_unique<asio::steady_timer>(loop);
    s->closeTimer = std::make_unique<asio::steady_timer>(loop);
    s->floodTimer = std::make_unique<asio::steady_timer>(loop);
    return s;
}

void Emulator::Impl::armIdle(const SessionPtr& s) {
    if (mConfig.idleTimeoutMs <= 0 || s->gone) return;
    s->lastMessage = std::chrono::steady_clock::now();
    if (s->idleArmed) return;
    s->idleArmed = true;
    waitIdle(s, s->lastMessage + std::chrono::milliseconds(mConfig.idleTimeoutMs));
}

// Fires at the deadline the last message set when it was armed; later messages moved the
// deadline on, and it waits again for the rest.
void Emulator::Impl::waitIdle(const SessionPtr& s, std::chrono::steady_clock::time_point due) {
    s->idleTimer->expires_at(due);
    std::weak_ptr<Session> weak = s;
    s->idleTimer->async_wait(
        asio::bind_executor(*s->strand, [this, weak](const asio::error_code& ec) {
            auto s = weak.lock();
            if (!s) return;
            if (ec || s->gone) {
                s->idleArmed = false;
                return;
            }
            const auto due = s->lastMessage + std::chrono::milliseconds(mConfig.idleTimeoutMs);
            if (due > std::chrono::steady_clock::now()) {
                waitIdle(s, due);
                return;
            }
            s->idleArmed = false;
            log("ws #" + std::to_string(s->id) + " idle for " +
                std::to_string(mConfig.idleTimeoutMs) + " ms, closing");
            websocketpp::lib::error_code wec;
            mServer->close(s->hdl, websocketpp::close::status::normal, "idle timeout", wec);
        }));
}

void Emulator::Impl::onOpen(Hdl hdl) {
    auto s = session(hdl);
    if (!s) return;
    // Upgraded while stopping, after the sessions were told to close.
    if (mStopping) {
        shutdownSession(*s);
        return;
    }
    armIdle(s);
}

void Emulator::Impl::onClosed(Hdl hdl, bool failed) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    auto s = session(hdl);
    if (!s) return;  // refused upgrades were recorded by the validation
    s->gone = true;
    s->paused.reset();
    s->idleTimer->cancel();
    s->out->stop();
    s->resumeTimer->cancel();
    s->pressureTimer->cancel();
    s->closeTimer->cancel();
    s->floodTimer->cancel();
    s->floodTrace.clear();
    if (s->lane) s->lane->cancel();
    const int code =
        failed ? websocketpp::close::status::abnormal_close : con->get_remote_close_code();
    std::string reason = failed ? std::string() : con->get_remote_close_reason();
    mRecords.closed(s->record, code, reason);
    log("ws #" + std::to_string(s->id) + " closed, code " + std::to_string(code) +
        (reason.empty() ? std::string() : " \"" + reason + "\"") + ", " + std::to_string(s->texts) +
        " text and " + std::to_string(s->binaries) + " audio messages (" +
        std::to_string(s->audioBytes) + " bytes)");
    --mLoopSessions[s->loop];
    std::lock_guard<std::mutex> lock(mSessionsMutex);
    mSessions.erase(hdl);
    if (mStopping && mSessions.empty()) mNetwork->stop();
}

void Emulator::Impl::recordMessage(const SessionPtr& s, bool text, const std::string& payload) {
    if (text) {
        ++s->texts;
        mRecords.addText(s->record, payload);
        if (mConfig.trace) trace("  ws #" + std::to_string(s->id) + " > " + payload);
    } else {
        ++s->binaries;
        s->audioBytes += payload.size();
        mRecords.addBinary(s->record, payload.size());
        if (mConfig.trace) {
            trace("  ws #" + std::to_string(s->id) + " > audio " + std::to_string(payload.size()) +
                  " bytes");
        }
    }
}

// Fault: a slow consumer stops reading for a while after each START.
void Emulator::Impl::pauseAfterStart(const SessionPtr& s) {
    s->faultPaused = true;
    updateReading(s);
    s->resumeTimer->expires_after(std::chrono::milliseconds(s->faults.stopReadingMs));
    std::weak_ptr<Session> weak = s;
    s->resumeTimer->async_wait(
        asio::bind_executor(*s->strand, [this, weak](const asio::error_code& ec) {
            auto s = weak.lock();
            if (ec || !s || s->gone || s->closeDue) return;
            s->faultPaused = false;
            updateReading(s);
        }));
}

void Emulator::Impl::onMessage(const SessionPtr& s, Server::message_ptr msg) {
    if (s->gone || s->silent) return;
    const bool text = msg->get_opcode() == websocketpp::frame::opcode::text;
    const std::string& payload = msg->get_payload();
    recordMessage(s, text, payload);
    // Read from the buffer the pause found: the close is on its way.
    if (s->closeDue) return;
    armIdle(s);
    if (!text && s->faults.closeAfterAudioMessages > 0 &&
        ++s->audioMessages >= s->faults.closeAfterAudioMessages) {
        faultClose(s, "after " + std::to_string(s->audioMessages) + " audio messages");
        return;
    }
    if (text && s->faults.closeAtEnd && payload.find("\"END\"") != std::string::npos) {
        faultClose(s, "at END");
        return;
    }
    if (!text && dropDue(s)) {
        faultDrop(s);
        return;
    }
    if (text && s->faults.stopReadingMs > 0 && payload.find("\"START\"") != std::string::npos) {
        pauseAfterStart(s);
    }
    if (s->lane) {
        toDecoder(s, text, payload);
    } else {
        std::vector<Reply> out;
        if (text) {
            s->logic->onText(payload, out);
        } else {
            s->logic->onBinary(payload, out);
        }
        deliver(s, out);
    }
    checkPressure(s);
}

void Emulator::Impl::onPing(Hdl hdl) {
    if (auto s = session(hdl)) {
        if (!s->gone) checkPressure(s);
    }
}

// Fault: the close of closeAfterAudioMessages and closeAtEnd, at once, or after closeStallMs of
// reading nothing.
void Emulator::Impl::faultClose(const SessionPtr& s, const std::string& why) {
    if (s->faults.closeStallMs <= 0) {
        closeNow(s, why);
        return;
    }
    if (s->closeDue) return;
    s->closeDue = true;
    s->faultPaused = true;
    updateReading(s);
    log("ws #" + std::to_string(s->id) + " stops reading " + why + ", closes in " +
        std::to_string(s->faults.closeStallMs) + " ms (fault)");
    s->closeTimer->expires_after(std::chrono::milliseconds(s->faults.closeStallMs));
    std::weak_ptr<Session> weak = s;
    s->closeTimer->async_wait(
        asio::bind_executor(*s->strand, [this, weak, why](const asio::error_code& ec) {
            auto s = weak.lock();
            if (ec || !s || s->gone) return;
            closeNow(s, why);
        }));
}

void Emulator::Impl::closeNow(const SessionPtr& s, const std::string& why) {
    if (s->faults.closeAbruptly) {
        resetNow(s, why);
        return;
    }
    log("ws #" + std::to_string(s->id) + " closing with " + std::to_string(s->faults.closeCode) +
        " " + why + " (fault)");
    const std::string reason =
        why == "at END" ? "closing at END (fault)" : "closing after audio (fault)";
    websocketpp::lib::error_code wec;
    mServer->close(s->hdl, static_cast<websocketpp::close::status::value>(s->faults.closeCode),
                   reason, wec);
    if (wec) mServer->close(s->hdl, websocketpp::close::status::normal, reason, wec);
    // A stalled connection reads again, down to the client's closing frame.
    s->faultPaused = false;
    updateReading(s);
}

void Emulator::Impl::resetNow(const SessionPtr& s, const std::string& why) {
    log("ws #" + std::to_string(s->id) + " reset " + why + " (fault)");
    websocketpp::lib::error_code wec;
    ConnPtr con = mServer->get_con_from_hdl(s->hdl, wec);
    if (!con) return;
    asio::error_code ec;
    auto& sock = con->get_raw_socket();
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    // A stalled connection has no read under way to fail on the closed socket and end it: the
    // read that resuming starts does.
    s->faultPaused = false;
    updateReading(s);
}

bool Emulator::Impl::dropDue(const SessionPtr& s) {
    return s->faults.closeAfterAudioMessages <= 0 && s->drop.audioMessages > 0 &&
           ++s->audioMessages >= s->drop.audioMessages;
}

// Fault: the drop this connection drew (Faults::dropAfterMin/Max).
void Emulator::Impl::faultDrop(const SessionPtr& s) {
    const std::string where = "ws #" + std::to_string(s->id) + " drop after " +
                              std::to_string(s->audioMessages) + " audio messages (fault): ";
    switch (s->drop.kind) {
        case DropPlan::Kind::Clean:
        case DropPlan::Kind::Reset:
            s->faults.closeAbruptly = s->drop.kind == DropPlan::Kind::Reset;
            s->faults.closeCode = websocketpp::close::status::normal;
            faultClose(s, "after " + std::to_string(s->audioMessages) + " audio messages");
            return;
        case DropPlan::Kind::Error: {
            log(where + "ERROR reply, then close");
            // Straight to websocketpp, ahead of any delayed reply: the close frame follows it.
            send(s, errorReply(newTraceId(), kEngineCode, "the recognition failed (fault)"));
            websocketpp::lib::error_code wec;
            mServer->close(s->hdl, websocketpp::close::status::normal, "error (fault)", wec);
            return;
        }
        case DropPlan::Kind::Silent:
            log(where + "silent from now on");
            s->silent = true;
            s->idleTimer->cancel();
            s->out->stop();
            s->faultPaused = true;
            updateReading(s);
            return;
    }
}

void Emulator::Impl::toDecoder(const SessionPtr& s, bool text, const std::string& payload) {
    if (text) {
        s->refusing = false;  // a new command: the next START may open a recognition again
        s->lane->post(
            payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onText(data, out); });
        return;
    }
    if (s->refusing) return;
    const size_t waiting = s->lane->backlog();
    const size_t limit = mConfig.maxDecoderBacklogBytes;
    if (waiting + payload.size() + kJobCost <= limit) {
        s->lane->post(
            payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onBinary(data, out); });
        return;
    }
    s->refusing = true;
    ++mBacklogRefusals;
    log("ws #" + std::to_string(s->id) + " audio message of " + std::to_string(payload.size()) +
        " bytes refused: " + std::to_string(waiting) + " bytes wait for the decoder (limit " +
        std::to_string(limit) + ")");
    // In the connection's order, after what is already queued.
    s->lane->post(kJobCost, [waiting, limit](StreamLogic& l, std::vector<Reply>& out) {
        l.onBacklogFull(waiting, limit, out);
    });
}

void Emulator::Impl::deliver(const SessionPtr& s, const std::vector<Reply>& replies) {
    if (s->gone || s->silent) return;
    for (const Reply& r : replies) {
        // The recognition is over on this side, whether or not its END is answered.
        if (r.kind == Reply::Kind::End) s->floodTrace.clear();
        std::string text;
        if (!faultyReply(s->faults, r, &text)) continue;
        s->out->push(std::move(text), mConfig.stampSendTime && r.kind == Reply::Kind::Result);
        notePeak(mPeakQueued, queued(*s));
        if (r.kind == Reply::Kind::Start && isFloodShape(s->faults.floodReplies)) {
            startFlood(s, r.traceId);
        }
    }
}

// Fault: a flood (Faults::floodReplies) for the recognition just acknowledged.
void Emulator::Impl::startFlood(const SessionPtr& s, const std::string& traceId) {
    s->floodTrace = traceId;
    s->floodSince = std::chrono::steady_clock::now();
    s->floodSentNow = 0;
    if (!s->floodArmed) floodTick(s);
}

// One round of the flood: what the rate has made due (all there is room for, without a rate),
// never more than what keeps the unsent replies under a quarter of their bound, so that a client
// slower than the flood slows it down instead of growing the queue.
void Emulator::Impl::floodTick(const SessionPtr& s) {
    if (s->gone || s->silent || s->floodTrace.empty()) return;
    uint64_t round = kFloodRound;
    if (s->faults.floodPerSecond > 0) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - s->floodSince)
                            .count();
        const uint64_t due = uint64_t(us) * uint64_t(s->faults.floodPerSecond) / 1000000 + 1;
        round = due > s->floodSentNow ? std::min(due - s->floodSentNow, kFloodRound) : 0;
    }
    const size_t room = mConfig.maxQueuedBytes / 4;
    for (; round > 0 && queued(*s) < room; --round) {
        s->out->push(floodReply(s->faults.floodReplies, s->floodTrace, ++s->floodSent), false);
        ++s->floodSentNow;
    }
    notePeak(mPeakQueued, queued(*s));
    s->floodArmed = true;
    s->floodTimer->expires_after(kFloodPause);
    std::weak_ptr<Session> weak = s;
    s->floodTimer->async_wait(
        asio::bind_executor(*s->strand, [this, weak](const asio::error_code& ec) {
            auto s = weak.lock();
            if (!s) return;
            s->floodArmed = false;
            if (!ec) floodTick(s);
        }));
}

// The outgoing queue hands a reply over.
void Emulator::Impl::send(const SessionPtr& s, const std::string& text) {
    if (s->gone) return;
    if (mConfig.trace) trace("  ws #" + std::to_string(s->id) + " < " + text);
    websocketpp::lib::error_code ec;
    mServer->send(s->hdl, text, websocketpp::frame::opcode::text, ec);
    notePeak(mPeakQueued, queued(*s));
}

size_t Emulator::Impl::queued(const Session& s) const {
    websocketpp::lib::error_code ec;
    ConnPtr con = mServer->get_con_from_hdl(s.hdl, ec);
    return s.out->bytes() + (con ? con->get_buffered_amount() : 0);
}

// Connections raise the peak from their strands at the same time: a lower value never wins.
void Emulator::Impl::notePeak(std::atomic<size_t>& peak, size_t value) {
    size_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// Called only from the read path (message and ping handlers): see updateReading.
void Emulator::Impl::checkPressure(const SessionPtr& s) {
    const size_t unsent = queued(*s);
    notePeak(mPeakQueued, unsent);  // pongs are queued by websocketpp, not through send()
    if (s->pressured) return;
    const bool replies = unsent > mConfig.maxQueuedBytes;
    const bool backlog = s->lane && s->lane->backlog() > mConfig.maxDecoderBacklogBytes / 2;
    if (!replies && !backlog) return;
    s->pressured = true;
    ++mReadPauses;
    if (mConfig.trace) {
        trace("  ws #" + std::to_string(s->id) +
              " reading paused: " + (replies ? "replies unsent" : "audio waits for the decoder"));
    }
    updateReading(s);
    watchPressure(s);
}

// websocketpp reports no drained queue and the decoder no finished job to the strand:
// look again every few milliseconds while paused, resume below half the bounds.
void Emulator::Impl::watchPressure(const SessionPtr& s) {
    s->pressureTimer->expires_after(std::chrono::milliseconds(10));
    std::weak_ptr<Session> weak = s;
    s->pressureTimer->async_wait(
        asio::bind_executor(*s->strand, [this, weak](const asio::error_code& ec) {
            auto s = weak.lock();
            if (ec || !s || s->gone) return;
            const bool replies = queued(*s) > mConfig.maxQueuedBytes / 2;
            const bool backlog = s->lane && s->lane->backlog() > mConfig.maxDecoderBacklogBytes / 4;
            if (replies || backlog) {
                watchPressure(s);
                return;
            }
            s->pressured = false;
            updateReading(s);
        }));
}

// A paused connection has no operation in flight, and websocketpp keeps a connection alive only
// through its pending operations: the session holds it until it resumes.
// pause_reading() would only post the pause, and the read handler that called us would start
// the next read before it took effect; resume_reading() starts a read whether one is pending or
// not, and two reads on one TLS stream corrupt it. Pausing on the spot from within the read
// handler (we run on the connection's strand, as websocketpp's reads do) leaves no read pending
// to collide.
void Emulator::Impl::updateReading(const SessionPtr& s) {
    const bool stop = s->faultPaused || s->pressured;
    if (stop && !s->paused) {
        websocketpp::lib::error_code ec;
        s->paused = mServer->get_con_from_hdl(s->hdl, ec);
        if (s->paused) s->paused->handle_pause_reading();
    } else if (!stop && s->paused) {
        ConnPtr con = std::move(s->paused);
        s->paused.reset();
        con->resume_reading();
    }
}

}  // namespace rasr_emulator
