#pragma once

#include <string>

namespace rasr_bench {

struct Wav {
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    std::string pcm;  // the data chunk, as stored
};

// Reads a RIFF/WAVE file with PCM samples; false with `error` set otherwise.
bool loadWav(const std::string& path, Wav* out, std::string* error);

}  // namespace rasr_bench
