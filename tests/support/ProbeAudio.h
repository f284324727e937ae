#pragma once
// Audio and commands for driving the probe engine: speech is any non-zero sample, silence is
// zero samples, and each sentence comes back as "bytes=N crc32=XXXXXXXX" over its bytes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <zlib.h>

namespace rasr_test {

// 16-bit little-endian mono samples that are never zero.
inline std::string speech(int ms, int rate = 16000, uint32_t seed = 1) {
    std::string out;
    const int n = ms * rate / 1000;
    out.reserve(size_t(n) * 2);
    uint32_t x = seed * 2654435761u + 12345u;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        int16_t v = static_cast<int16_t>(x >> 16);
        if (v == 0) v = 1;
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return out;
}

inline std::string silence(int ms, int rate = 16000, int bytesPerSample = 2) {
    return std::string(size_t(ms) * rate / 1000 * bytesPerSample, '\0');
}

inline std::string probeText(const std::string& bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bytes=%zu crc32=%08x", bytes.size(),
                  static_cast<unsigned>(
                      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())));
    return buf;
}

// {"command": "START", "config": {...}} with the given settings; `extra` is spliced into the
// config object as further members (e.g. "\"interim_results\": \"yes\"").
inline std::string startCommand(const std::string& extra = "",
                                const std::string& format = "pcm16k16bit") {
    std::string cfg =
        "{\"audio_format\": \"" + format + "\", \"property\": \"english_16k_general\"";
    if (!extra.empty()) cfg += ", " + extra;
    cfg += "}";
    return "{\"command\": \"START\", \"config\": " + cfg + "}";
}

inline const std::string kEndCommand = "{\"command\": \"END\", \"cancel\": false}";

// Member access on a reply text; "" when absent or not a string.
inline std::string member(const std::string& json, const char* name) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (d.HasParseError() || !d.IsObject()) return "";
    auto it = d.FindMember(name);
    if (it == d.MemberEnd() || !it->value.IsString()) return "";
    return it->value.GetString();
}

struct ParsedSegment {
    bool isFinal = false;
    std::string text;
    int64_t start = -1, end = -1;
};

// The segments of a RESULT reply.
inline std::vector<ParsedSegment> segments(const std::string& json) {
    std::vector<ParsedSegment> out;
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("segments")) return out;
    for (const auto& s : d["segments"].GetArray()) {
        ParsedSegment p;
        p.isFinal = s["is_final"].GetBool();
        p.text = s["result"]["text"].GetString();
        p.start = s["start_time"].GetInt64();
        p.end = s["end_time"].GetInt64();
        out.push_back(p);
    }
    return out;
}

}  // namespace rasr_test
