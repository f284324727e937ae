/*
 * Loads a whole WAVE file into memory and walks its chunks from offset 12 until it reaches the
 * sample data. The format fields come from the fmt chunk, which has to precede data, and the
 * sample bytes are copied out undecoded. Chunks with other ids are stepped over by their stated
 * size.
 */
#include "Wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace rasr_bench {

namespace {
uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(u[0] | u[1] << 8);
}
}  // namespace

bool loadWav(const std::string& path, Wav* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
        *error = path + " is not a RIFF/WAVE file";
        return false;
    }
    bool haveFormat = false;
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const std::string id = file.substr(pos, 4);
        const size_t size = le32(file.data() + pos + 4);
        const size_t body = pos + 8;
        // A data chunk may claim more bytes than the file holds; it is clipped below to those
        // present. For other ids an overlong size ends the walk.
        if (body + size > file.size() && id != "data") break;
        if (id == "fmt " && size >= 16) {
            if (le16(file.data() + body) != 1) {
                *error = path + " does not hold PCM samples";
                return false;
            }
            out->channels = le16(file.data() + body + 2);
            out->sampleRate = int(le32(file.data() + body + 4));
            out->bitsPerSample = le16(file.data() + body + 14);
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) break;
            out->pcm = file.substr(body, std::min(size, file.size() - body));
            if (out->pcm.empty()) {
                *error = path + " holds no samples";
                return false;
            }
            return true;
        }
        // The stated size leaves out the pad byte that keeps chunks even: a 5-byte chunk with its
        // body at 20 puts the next header at 26.
        pos = body + size + (size & 1);
    }
    *error = path + " has no fmt/data chunks";
    return false;
}

}  // namespace rasr_bench
