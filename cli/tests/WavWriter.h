/*
 * Assembles WAV bytes in strings, from little-endian integers through chunks to a whole RIFF file.
 * Values are written as given, unchecked, so a test can describe a format no reader accepts.
 */
#pragma once

// Builds WAV files byte by byte for the tests, including malformed ones.

#include <cstdint>
#include <cstdio>
#include <string>

namespace rasr_cli_test {

// Low byte first: 0x1234 is stored as 34 12.
inline void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The size field leaves out the pad byte that keeps chunks at even offsets: a 3-byte body records
// 3 but takes 12 bytes in all.
inline std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string c = id;
    put32(c, static_cast<uint32_t>(body.size()));
    c += body;
    if (pad && (body.size() & 1)) c.push_back('\0');
    return c;
}

inline std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string f;
    put16(f, tag);
    put16(f, channels);
    put32(f, rate);
    // Bytes per second, then bytes per frame: 16000 Hz mono at 16 bits gives 32000 and 2.
    put32(f, rate * channels * bits / 8);
    put16(f, static_cast<uint16_t>(channels * bits / 8));
    put16(f, bits);
    return f;
}

/// WAVE_FORMAT_EXTENSIBLE with the sub-format `subTag` (1 = PCM, 3 = float).
inline std::string fmtExtensible(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string f = fmtBody(0xFFFE, channels, rate, bits);
    // Counts the bytes after this field: 2 + 4 + 2 + 14.
    put16(f, 22);    // cbSize
    put16(f, bits);  // valid bits
    put32(f, 0x4);   // channel mask
    put16(f, subTag);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return f;
}

inline std::string riff(const std::string& chunks) {
    std::string s = "RIFF";
    // The 4 is for "WAVE"; the first 8 bytes aren't counted.
    put32(s, static_cast<uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}

/// A plain 16-bit mono PCM WAV holding `pcm`.
inline std::string pcmWav(const std::string& pcm, uint32_t rate = 16000) {
    return riff(chunk("fmt ", fmtBody(1, 1, rate, 16)) + chunk("data", pcm));
}

/// `count` samples of `value` (16-bit little endian).
inline std::string samples(size_t count, int16_t value) {
    std::string s;
    s.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) put16(s, static_cast<uint16_t>(value));
    return s;
}

// Returns the path even if the file could not be opened.
inline std::string writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

}  // namespace rasr_cli_test
