#include "StreamEvents.h"

#include "Common.h"
#include "Output.h"

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;

void Session::fail(const std::string& reason) {
    if (failed || closingByUs) return;
    failed = true;
    failure = reason;
}

void Printer::event(Session& s, int type, int code, const std::string& text) {
    if (mMode == OutputMode::Json) {
        const double t = std::chrono::duration<double>(Clock::now() - mT0).count();
        emit(s, eventJson(t, type, code, text) + "\n");
    } else if (eventKind(type, code, text) == "result") {
        emit(s, resultLines(s, text));
    }
}

void Printer::finishLine(Session& s) {
    if (mMode == OutputMode::Terminal && s.interimShown) {
        s.interimShown = false;
        emit(s, "\n");
    }
}

std::string Printer::resultLines(Session& s, const std::string& text) const {
    std::string out;
    const size_t columns = mIo.terminalColumns > 1 ? mIo.terminalColumns - 1 : 79;
    for (const Segment& seg : splitResultText(text)) {
        const std::string line = printable(seg.text);
        if (mMode == OutputMode::Text) {
            if (seg.isFinal) out += line + "\n";
        } else if (seg.isFinal) {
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
    if (!writeOut(mIo, out, s.outputErr)) s.outputFailed = true;
}

namespace {

void noteFailure(Session& s, const std::string& kind, const std::string& uri,
                 const std::string& text) {
    // Once the service has taken the stream, the library repairs a lost connection and sends
    // the audio again; an error to the first START (bad settings, say) still ends the run.
    const bool repaired = kind == "fail" || kind == "close" || (kind == "error" && s.started);
    if (s.repairs && s.opened && repaired) return;
    if (kind == "fail") {
        s.fail("cannot connect to " + uri +
               ": the connection failed (refused, unreachable, untrusted certificate, or "
               "credentials rejected; details in run.log)");
    } else if (kind == "close" && !s.ended) {
        s.fail("the service closed the connection before the recognition ended");
    } else if (kind == "error") {
        s.fail("the service reported an error: " + shortened(printable(text.substr(6)), 200));
    } else if (kind == "bad-reply") {
        s.fail("the service sent a reply that is not JSON: " + shortened(printable(text)));
    }
}

void noteResult(Session& s, const std::string& text, Clock::time_point now) {
    if (!s.haveFirstResult) {
        s.haveFirstResult = true;
        s.firstResultAt = now;
    }
    for (const Segment& seg : splitResultText(text)) {
        if (!seg.isFinal) continue;
        ++s.finals;
        if (s.endSent) {
            s.haveFinalAfterEnd = true;
            s.finalAfterEndAt = now;
        }
    }
}

}  // namespace

void onEvent(Session& s, Printer& printer, const std::string& uri, RAsrEvent* ev) {
    const int type = ev->getType();
    const int code = ev->getCode();
    const std::string text = ev->getMessage();
    delete ev;

    std::lock_guard<std::mutex> lock(s.mutex);
    printer.event(s, type, code, text);
    const std::string kind = eventKind(type, code, text);
    if (kind == "open") {
        s.opened = true;
    } else if (kind == "started") {
        s.started = true;
    } else if (kind == "result") {
        noteResult(s, text, Clock::now());
    } else if (kind == "end") {
        s.ended = true;
    } else {
        noteFailure(s, kind, uri, text);
    }
    s.changed.notify_all();
}

}  // namespace rasr_cli
