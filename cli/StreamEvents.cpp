/*
 * Turns each library event into a plain value, prints it and records in the session what it means
 * for the run. The callback copies the event with seenOf and frees it, then holds the session's
 * mutex while the printer writes and the note functions update the flags. The streaming loop waits
 * on those flags, so the callback wakes it after every event.
 */
#include "StreamEvents.h"

#include "Common.h"
#include "Output.h"

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrReplyKind;
using com::vessik::speech::RAsrSegment;

namespace {

// The reply kind is looked at only after the open, close and end types, and a failed connection is
// "fail" only when its reply kind is none of the four listed.
std::string kindOf(RAsrEvent& ev, const std::vector<Segment>& segments) {
    const int type = ev.getType();
    if (type == RAsrEvent::TYPE_CONNECTION_OPEN) return "open";
    if (type == RAsrEvent::TYPE_CONNECTION_CLOSE) return "close";
    if (type == RAsrEvent::TYPE_SENTENCEEND) return "end";
    switch (ev.getReplyKind()) {
        case RAsrReplyKind::NotJson:
            return "bad-reply";
        case RAsrReplyKind::Start:
            return "started";
        case RAsrReplyKind::Error:
            return "error";
        case RAsrReplyKind::Result:
            // A result without segments must not count as the first result, so it becomes "other",
            // which changes no session state.
            return segments.empty() ? "other" : "result";
        default:
            return type == RAsrEvent::TYPE_CONNECTION_FAIL ? "fail" : "other";
    }
}

}  // namespace

Seen seenOf(RAsrEvent& ev) {
    RAsrEvent& e = ev;
    Seen seen;
    seen.type = e.getType();
    seen.code = e.getCode();
    seen.text = e.getMessage();
    for (const RAsrSegment& s : ev.getSegments()) seen.segments.push_back({s.isFinal, s.text});
    // Needs the segments filled in above to tell "result" from "other".
    seen.kind = kindOf(ev, seen.segments);
    if (ev.isError()) {
        seen.error = ev.getErrorCode().value_or("") + " " + ev.getErrorMessage().value_or("");
    }
    if (ev.getFailure()) seen.reason = ev.getFailure()->text;
    return seen;
}

// Takes no lock, so the caller must hold the session's mutex. The first reason is kept.
void Session::fail(const std::string& reason) {
    if (failed || closingByUs) return;
    failed = true;
    failure = reason;
}

void Printer::event(Session& s, const Seen& seen) {
    if (mMode == OutputMode::Json) {
        const double t = std::chrono::duration<double>(Clock::now() - mT0).count();
        emit(s, eventJson(t, seen.kind, seen.type, seen.code, seen.text, seen.reason) + "\n");
    } else if (seen.kind == "result") {
        emit(s, resultLines(s, seen.segments));
    }
}

void Printer::finishLine(Session& s) {
    if (mMode == OutputMode::Terminal && s.interimShown) {
        s.interimShown = false;
        emit(s, "\n");
    }
}

std::string Printer::resultLines(Session& s, const std::vector<Segment>& segments) const {
    std::string out;
    // One column stays free so that an interim line does not wrap, since the erase sequence clears
    // a single row: 80 columns give 79, and so does an unknown width of 0.
    const size_t columns = mIo.terminalColumns > 1 ? mIo.terminalColumns - 1 : 79;
    for (const Segment& seg : segments) {
        const std::string line = printable(seg.text);
        if (mMode == OutputMode::Text) {
            if (seg.isFinal) out += line + "\n";
        } else if (seg.isFinal) {
            // Overwrites the interim line with the full final text; the newline then keeps it from
            // being erased.
            out += "\r\033[K" + line + "\n";
            s.interimShown = false;
        } else {
            out += "\r\033[K" + tailToFit(line, columns);
            s.interimShown = true;
        }
    }
    return out;
}

void Printer::emit(Session& s, const std::string& out) {
    if (out.empty() || s.outputFailed) return;
    // The first failed write is remembered with its error, which also makes the streaming loop
    // stop.
    if (!writeOut(mIo, out, s.outputErr)) s.outputFailed = true;
}

namespace {

void noteFailure(Session& s, const Seen& seen, const std::string& uri) {
    // Once the service has taken the stream, the library repairs a lost connection and sends
    // the audio again; an error to the first START (bad settings, say) still ends the run.
    const bool repaired =
        seen.kind == "fail" || seen.kind == "close" || (seen.kind == "error" && s.started);
    // Before the connection has opened once, a failure ends the run even with repairs on.
    if (s.repairs && s.opened && repaired) return;
    if (seen.kind == "fail") {
        s.fail(
            "cannot connect to " + uri + ": " +
            (seen.reason.empty() ? std::string("the connection failed") : printable(seen.reason)));
    } else if (seen.kind == "close" && !s.ended) {
        s.fail("the service closed the connection before the recognition ended");
    } else if (seen.kind == "error") {
        s.fail("the service reported an error: " + shortened(printable(seen.error), 200));
    } else if (seen.kind == "bad-reply") {
        s.fail("the service sent a reply that is not JSON: " + shortened(printable(seen.text)));
    }
}

void noteResult(Session& s, const std::vector<Segment>& segments, Clock::time_point now) {
    if (!s.haveFirstResult) {
        s.haveFirstResult = true;
        s.firstResultAt = now;
    }
    for (const Segment& seg : segments) {
        if (!seg.isFinal) continue;
        ++s.finals;
        if (s.endSent) {
            s.haveFinalAfterEnd = true;
            // Overwritten by each later final, so the summary measures up to the last one.
            s.finalAfterEndAt = now;
        }
    }
}

}  // namespace

void onEvent(Session& s, Printer& printer, const std::string& uri, RAsrEvent* ev) {
    const Seen seen = seenOf(*ev);
    delete ev;

    std::lock_guard<std::mutex> lock(s.mutex);
    printer.event(s, seen);
    if (seen.kind == "open") {
        s.opened = true;
    } else if (seen.kind == "started") {
        s.started = true;
    } else if (seen.kind == "result") {
        noteResult(s, seen.segments, Clock::now());
    } else if (seen.kind == "end") {
        s.ended = true;
    } else {
        noteFailure(s, seen, uri);
    }
    // Needed for every kind, because printing may have just set outputFailed.
    s.changed.notify_all();
}

}  // namespace rasr_cli
