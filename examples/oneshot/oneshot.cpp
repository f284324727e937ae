// One-shot recognition of a short WAV clip (16 kHz, 16-bit, mono) in a single signed HTTPS request.
//   RASR_ACCESS_KEY=... RASR_SECRET_KEY=... oneshot_example https://HOST:PORT PROJECT FILE.wav
//   [CA.pem]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/signer.h>

int main(int argc, char** argv) {
    const char* ak = std::getenv("RASR_ACCESS_KEY");
    const char* sk = std::getenv("RASR_SECRET_KEY");
    if (argc < 4 || !ak || !sk) {
        std::fprintf(stderr,
                     "usage: RASR_ACCESS_KEY=... RASR_SECRET_KEY=... %s https://HOST:PORT PROJECT "
                     "FILE.wav [CA.pem]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream wav(argv[3], std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    if (audio.size() <= 44) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    audio.erase(0, 44);  // the canonical WAV header; the service takes the PCM samples
    std::string base64(4 * ((audio.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]),
                    reinterpret_cast<const unsigned char*>(audio.data()), audio.size());
    const std::string body =
        R"({"config": {"audio_format": "pcm16k16bit", "property": "english_16k_general"}, "data": ")" +
        base64 + "\"}";

    // Describe the POST exactly as it goes out, then sign it: host (with port), path, body.
    const std::string base = argv[1];
    const std::string host = base.substr(base.find("//") + 2);
    const std::string path = std::string("/v1/") + argv[2] + "/asr/short-audio";
    RequestParams request("POST", host, path, "", body);
    request.addHeader("Content-Type", "application/json");
    Signer signer(ak, sk);
    signer.createSignature(&request);

    com::vessik::speech::RAsrHttpClient http;
    if (argc > 4) http.setCaFile(argv[4]);  // trusted roots of a private deployment
    const std::string text = http.getRecog(base + path, &request, body);
    if (text.empty()) {
        std::fprintf(stderr, "no result (see run.log)\n");
        return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
}
