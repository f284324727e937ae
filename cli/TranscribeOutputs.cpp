/*
 * Decides where a file's outputs go, whether they are already current, and writes them so that a
 * reader does not meet a half-written one. outputPaths is the single source of the names: the
 * check against the inputs builds on it, and writeOutputs takes a list in that same order. Each
 * text is rendered whole in memory, written under a temporary name and then renamed.
 */
#include "TranscribeOutputs.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "Text.h"

namespace rasr_cli {

namespace fs = std::filesystem;

namespace {

// Any name other than txt, json or srt comes out as WebVTT, so the formats must have been checked
// before. Cues are bounded by facts.audioMs, the length of the audio sent.
std::string render(const std::string& format, const std::vector<FileSegment>& segments,
                   const FileFacts& facts) {
    if (format == "txt") return plainText(segments);
    if (format == "json") return jsonText(segments, facts);
    const std::vector<Cue> cues = cuesOf(segments, facts.audioMs);
    return format == "srt" ? srtText(cues) : vttText(cues);
}

// Unique among the jobs of this process and other processes.
std::string temporaryName(const fs::path& target) {
    // The temporary file sits in the target's own directory, since a rename cannot cross file
    // systems: "subs/a.srt" becomes "subs/.a.srt.part-<pid>-1".
    static std::atomic<unsigned> counter{0};
    return (target.parent_path() / ("." + target.filename().string() + ".part-" +
                                    std::to_string(::getpid()) + "-" + std::to_string(++counter)))
        .string();
}

bool writeFile(const std::string& path, const std::string& text, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may overwrite errno. fclose also flushes the buffer, so a full
    // disk may show only there; its result counts as much as fwrite's.
    const int writeErr = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        error = std::strerror(wrote ? errno : writeErr);
        return false;
    }
    return true;
}

}  // namespace

// One path per format, in the same order. The format is appended: "talks/a" under "subs" gives
// "subs/talks/a.srt".
std::vector<std::string> outputPaths(const InputFile& input,
                                     const std::vector<std::string>& formats,
                                     const std::string& outDir) {
    std::vector<std::string> out;
    for (const std::string& format : formats) {
        out.push_back((fs::path(outDir) / (input.relative + "." + format)).string());
    }
    return out;
}

std::string outputOverInput(const std::vector<InputFile>& inputs,
                            const std::vector<std::string>& formats, const std::string& outDir) {
    // Compared as absolute paths with links resolved: "./a.json" and "a.json" are one file.
    auto key = [](const std::string& p) {
        std::error_code ec;
        // The weak form accepts paths that do not exist yet, as outputs usually don't.
        const fs::path k = fs::weakly_canonical(fs::absolute(p, ec), ec);
        return ec ? fs::absolute(p, ec).lexically_normal().string() : k.string();
    };
    // All inputs are gathered first, because one input's output may fall on another input.
    std::set<std::string> in;
    for (const InputFile& i : inputs) in.insert(key(i.path));
    for (const InputFile& i : inputs) {
        for (const std::string& o : outputPaths(i, formats, outDir)) {
            if (in.count(key(o)) == 0) continue;
            return "the output " + shortened(printable(o), kPathLimit) +
                   " would replace an input; choose another --out or --format";
        }
    }
    return std::string();
}

// Equal times count as current. A missing output or an unreadable input time gives false, so the
// file is transcribed.
bool upToDate(const std::string& input, const std::vector<std::string>& outputs) {
    std::error_code ec;
    const fs::file_time_type in = fs::last_write_time(input, ec);
    if (ec) return false;
    for (const std::string& o : outputs) {
        const fs::file_time_type t = fs::last_write_time(o, ec);
        if (ec || t < in) return false;
    }
    return true;
}

// paths[i] must belong to formats[i].
bool writeOutputs(const std::vector<std::string>& formats, const std::vector<std::string>& paths,
                  const std::vector<FileSegment>& segments, const FileFacts& facts,
                  std::string& error) {
    for (size_t i = 0; i < formats.size(); ++i) {
        const fs::path target(paths[i]);
        std::error_code ec;
        if (!target.parent_path().empty()) fs::create_directories(target.parent_path(), ec);
        const std::string part = temporaryName(target);
        std::string why;
        if (ec) {
            why = ec.message();
        } else if (writeFile(part, render(formats[i], segments, facts), why)) {
            // Replaces an older output in one step.
            fs::rename(part, target, ec);
            if (!ec) continue;
            why = ec.message();
        }
        fs::remove(part, ec);
        // A failed input keeps none of its outputs: a set without one of them looks complete.
        for (size_t done = 0; done < i; ++done) fs::remove(paths[done], ec);
        error = "cannot write " + shortened(paths[i], kPathLimit) + ": " + why;
        return false;
    }
    return true;
}

}  // namespace rasr_cli
