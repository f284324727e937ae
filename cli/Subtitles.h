#pragma once

// rasr transcribe's outputs as pure functions of a file's final segments: subtitle cues that are
// monotonic, never overlap and stay within the file, and the SRT, WebVTT, text and JSON texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rasr_cli {

/// One final segment of a file, with its times on both clocks where the service gave them.
struct FileSegment {
    std::string text;
    std::optional<int64_t> startMs, endMs;              // from its recognition's start
    std::optional<int64_t> streamStartMs, streamEndMs;  // from the file's first byte
    std::optional<double> score;
    std::string traceId;
};

/// One recognition that carried the file: its trace id and where it began in the file.
struct FileRecognition {
    std::string traceId;
    std::optional<int64_t> offsetMs;
};

/// What the JSON output says besides the segments.
struct FileFacts {
    std::string input;
    int64_t audioMs = 0;
    std::vector<FileRecognition> recognitions;
    // The continuity figures, in ms of audio (replays and rebuilds as counts).
    int64_t replayedMs = 0, discardedMs = 0;
    uint64_t replays = 0, rebuilds = 0;
};

struct Cue {
    int64_t startMs = 0, endMs = 0;
    std::string text;
};

/// The cues of the segments with text, in file time: ordered by start, each starting no earlier
/// than the previous one ends and ending within [its start, fileMs]. A segment without stream
/// times follows the previous cue.
std::vector<Cue> cuesOf(const std::vector<FileSegment>& segments, int64_t fileMs);

/// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (WebVTT) for `ms` (at least 0).
std::string cueClock(int64_t ms, char separator);

std::string srtText(const std::vector<Cue>& cues);
std::string vttText(const std::vector<Cue>& cues);
/// The final sentences, one per line.
std::string plainText(const std::vector<FileSegment>& segments);
std::string jsonText(const std::vector<FileSegment>& segments, const FileFacts& facts);

}  // namespace rasr_cli
