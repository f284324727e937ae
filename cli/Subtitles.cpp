/*
 * Renders a file's recognized segments as SRT, WebVTT, plain lines or JSON, each built in memory
 * and returned as one string. The two subtitle forms take cues that cuesOf has already sorted,
 * freed of overlaps and clipped to the file's length; the other two read the segments directly, in
 * the order given. Cue and plain text is cleaned by cueLine, and segments it leaves empty are
 * dropped, while JSON keeps every segment.
 */
#include "Subtitles.h"

#include <algorithm>
#include <cstdio>

#include "Text.h"
#include "common/JsonWrite.h"

namespace rasr_cli {

namespace {

using com::vessik::speech::internal::jsonEscaped;

// How long a cue without times of its own stays up, at most.
constexpr int64_t kUntimedCueMs = 2000;

// One line of cue text: no line breaks (a blank line would end the cue early), no "-->" (a
// reader would take the line for timings), nothing a terminal or a player acts on.
std::string cueLine(const std::string& text) {
    std::string line = printable(text);
    // Again from the dash before: "--->" would otherwise become "-->".
    for (size_t at = line.find("-->"); at != std::string::npos;
         at = line.find("-->", at > 0 ? at - 1 : 0)) {
        // Each pass shortens the line by one character, so the loop ends: "--->" becomes "-->" and
        // then "->".
        line.replace(at, 3, "->");
    }
    const size_t first = line.find_first_not_of(' ');
    const size_t last = line.find_last_not_of(' ');
    // Text of nothing but spaces comes back empty, which callers take as the sign to skip the
    // segment.
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

// WebVTT reads '&' and '<' as markup.
std::string vttLine(const std::string& text) {
    std::string out;
    // One pass over the source, so the '&' of an inserted entity is not escaped again.
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

// Writes its own leading comma, so another member must come before it; an absent value becomes
// null and the key stays.
void member(std::string& out, const char* name, const std::optional<int64_t>& v) {
    out += std::string(",\"") + name + "\":" + (v ? std::to_string(*v) : std::string("null"));
}

std::string segmentJson(const FileSegment& s) {
    std::string out = "{\"text\":\"" + jsonEscaped(validUtf8(s.text)) + "\"";
    member(out, "start_ms", s.startMs);
    member(out, "end_ms", s.endMs);
    member(out, "stream_start_ms", s.streamStartMs);
    member(out, "stream_end_ms", s.streamEndMs);
    char score[32] = "null";
    if (s.score) std::snprintf(score, sizeof score, "%.6g", *s.score);
    out += std::string(",\"score\":") + score;
    out += ",\"trace_id\":\"" + jsonEscaped(validUtf8(s.traceId)) + "\"}";
    return out;
}

}  // namespace

std::vector<Cue> cuesOf(const std::vector<FileSegment>& segments, int64_t fileMs) {
    struct Timed {
        int64_t start, end;
        size_t order;
        std::string text;
    };
    std::vector<Timed> timed;
    int64_t lastEnd = 0;
    for (const FileSegment& s : segments) {
        std::string line = cueLine(s.text);
        if (line.empty()) continue;
        // Without a start, the segment's end is used, then the end of the last kept segment: two
        // untimed segments at the beginning get 0-2000 and 2000-4000.
        int64_t start = s.streamStartMs.value_or(s.streamEndMs.value_or(lastEnd));
        int64_t end = s.streamEndMs.value_or(start + kUntimedCueMs);
        // An end before its start is raised to it, giving a cue of zero length rather than a
        // negative one.
        timed.push_back({start, std::max(start, end), timed.size(), std::move(line)});
        lastEnd = timed.back().end;
    }
    // Stable, so cues with equal starts keep the order of their segments.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.start < b.start; });
    std::vector<Cue> cues;
    const int64_t limit = std::max<int64_t>(fileMs, 0);
    int64_t floor = 0;
    for (Timed& t : timed) {
        // No cue begins before the previous one ends or runs past the file: with fileMs 5000,
        // 1000-3000 and 2500-6000 become 1000-3000 and 3000-5000. A cue left with no time is still
        // kept.
        const int64_t start = std::min(std::max(t.start, floor), limit);
        const int64_t end = std::min(std::max(t.end, start), limit);
        cues.push_back({start, end, std::move(t.text)});
        floor = end;
    }
    return cues;
}

std::string cueClock(int64_t ms, char separator) {
    ms = std::max<int64_t>(ms, 0);
    char buf[48];
    // Hours are not wrapped and may outgrow two digits; 3723004 with '.' gives 01:02:03.004.
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), separator,
                  static_cast<long long>(ms % 1000));
    return buf;
}

std::string srtText(const std::vector<Cue>& cues) {
    std::string out;
    size_t n = 0;
    for (const Cue& c : cues) {
        // Numbers count from 1, and the blank line ends the cue.
        out += std::to_string(++n) + "\n" + cueClock(c.startMs, ',') + " --> " +
               cueClock(c.endMs, ',') + "\n" + c.text + "\n\n";
    }
    return out;
}

std::string vttText(const std::vector<Cue>& cues) {
    std::string out = "WEBVTT\n\n";
    for (const Cue& c : cues) {
        out += cueClock(c.startMs, '.') + " --> " + cueClock(c.endMs, '.') + "\n" +
               vttLine(c.text) + "\n\n";
    }
    return out;
}

std::string plainText(const std::vector<FileSegment>& segments) {
    std::string out;
    for (const FileSegment& s : segments) {
        const std::string line = cueLine(s.text);
        if (!line.empty()) out += line + "\n";
    }
    return out;
}

std::string jsonText(const std::vector<FileSegment>& segments, const FileFacts& facts) {
    std::string out = "{\"input\":\"" + jsonEscaped(validUtf8(facts.input)) +
                      "\",\"audio_ms\":" + std::to_string(facts.audioMs) + ",\"segments\":[";
    // The separator goes before every segment but the first, so an empty list yields a valid empty
    // array.
    for (size_t i = 0; i < segments.size(); ++i) {
        out += (i ? ",\n  " : "\n  ") + segmentJson(segments[i]);
    }
    out += "],\"recognitions\":[";
    for (size_t i = 0; i < facts.recognitions.size(); ++i) {
        const FileRecognition& r = facts.recognitions[i];
        out += std::string(i ? "," : "") + "\n  {\"trace_id\":\"" +
               jsonEscaped(validUtf8(r.traceId)) + "\"";
        member(out, "stream_offset_ms", r.offsetMs);
        out += "}";
    }
    out += "],\"continuity\":{\"replays\":" + std::to_string(facts.replays) +
           ",\"replayed_ms\":" + std::to_string(facts.replayedMs) +
           ",\"rebuilds\":" + std::to_string(facts.rebuilds) +
           ",\"discarded_ms\":" + std::to_string(facts.discardedMs) + "}}\n";
    return out;
}

}  // namespace rasr_cli
