#pragma once

// Request bodies the HTTP tests send or expect, written out independently of the library.

#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace rasr_test {

inline std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

/// A one-shot recognition request for 16 kHz 16-bit mono PCM.
inline std::string recognitionRequest(const std::string& audio) {
    return R"({"config": {"audio_format": "pcm16k16bit", "property": "english_16k_general"}, )"
           R"("data": ")" +
           base64(audio) + "\"}";
}

/// The identity token request as the service documents it: segment, then the spaces after it.
inline std::string expectedIdentityBody(const std::string& user, const std::string& password,
                                        const std::string& domain, const std::string& project) {
    const std::vector<std::pair<std::string, int>> segments = {
        {"{", 35},
        {"\"auth\": {", 46},
        {"\"identity\": {", 46},
        {"\"password\": {", 46},
        {"\"user\": {", 50},
        {"\"name\": \"" + user + "\",", 34},
        {"\"password\": \"" + password + "\",", 30},
        {"\"domain\": {", 48},
        {"\"name\": \"" + domain + "\"", 29},
        {"}", 52},
        {"}", 52},
        {"},", 56},
        {"\"methods\": [", 46},
        {"\"password\"", 41},
        {"]", 52},
        {"},", 55},
        {"\"scope\": {", 49},
        {"\"project\": {", 47},
        {"\"name\": \"" + project + "\"", 28},
        {"}", 52},
        {"}", 53},
        {"}", 54},
        {"}", 0},
    };
    std::string out;
    for (const auto& s : segments) out += s.first + std::string(static_cast<size_t>(s.second), ' ');
    return out;
}

}  // namespace rasr_test
