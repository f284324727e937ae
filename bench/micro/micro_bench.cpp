// Micro-benchmarks of the library's hot paths, each next to the floor for the same bytes:
//   signing (handshake GET, POST with a 100 KiB body) vs the bare OpenSSL hashes + one HMAC;
//   the reading of a typical RESULT reply (StreamReplies) vs RapidJSON alone; setConfig; one log
//   line.
// Every library call writes run.log in the working directory; run this from a scratch directory
// (bench/run.sh does).

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <rapidjson/document.h>

#include "log/Log.h"
#include "protocol/StreamReplies.h"

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/signer.h>

using com::vessik::speech::RAsrClient;
using com::vessik::speech::internal::parseStreamReply;

namespace {

const char* const kAk = "BENCHACCESSKEY0000001";
const char* const kSk = "bench-secret-key-not-a-real-one-0000000000";
const char* const kHost = "rasr.region-1.example.com";
const char* const kStreamPath = "/v1/0123456789abcdef0123456789abcdef/rasr/continue-stream";
const char* const kPostPath = "/v1/0123456789abcdef0123456789abcdef/asr/short-audio";

const std::string& payload100k() {
    static const std::string body = [] {
        // A JSON body of the one-shot shape, padded with base64-like text to 100 KiB.
        std::string prefix = R"({"config":{"audio_format":"pcm16k16bit","property":"p"},"data":")";
        std::string s = prefix;
        const size_t total = 100 * 1024;
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; s.size() < total - 2; ++i) s.push_back(alphabet[(i * 7 + 3) % 64]);
        s += "\"}";
        return s;
    }();
    return body;
}

// The bytes a signature hashes, taken from a request the library signed, so that the floor
// works on exactly the same input.
struct SigningInput {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string payload;
};

SigningInput signingInput(const std::string& method, const std::string& path,
                          const std::string& payload, bool contentType) {
    RequestParams req(method, kHost, path, "", payload);
    if (contentType) req.addHeader("Content-Type", "application/json");
    Signer signer(kAk, kSk);
    signer.createSignature(&req);
    // Rebuild the canonical request from the signed request without its Authorization header.
    RequestParams bare(method, kHost, path, "", payload);
    if (contentType) bare.addHeader("Content-Type", "application/json");
    const std::string date = req.initHeaders();
    bare.addHeader("X-Sdk-Date", date);
    bare.initHeaders();
    SigningInput in;
    const std::string signedHeaders = signer.getSignedHeaders(bare.getHeaders());
    in.canonicalRequest =
        signer.getCanonicalRequest(signedHeaders, method, path, "", bare.getHeaders(), payload);
    in.stringToSign = signer.getStringToSign("SDK-HMAC-SHA256", date, in.canonicalRequest);
    in.payload = payload;
    return in;
}

void BM_Sign_Handshake(benchmark::State& state) {
    Signer signer(kAk, kSk);
    for (auto _ : state) {
        RequestParams req("GET", kHost, kStreamPath, "", "");
        benchmark::DoNotOptimize(signer.createSignature(&req));
    }
}
BENCHMARK(BM_Sign_Handshake);

void BM_Sign_Post100K(benchmark::State& state) {
    Signer signer(kAk, kSk);
    const std::string& body = payload100k();
    for (auto _ : state) {
        RequestParams req("POST", kHost, kPostPath, "", body);
        req.addHeader("Content-Type", "application/json");
        benchmark::DoNotOptimize(signer.createSignature(&req));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Sign_Post100K);

// What building the request description alone costs (it copies the body), so that the signing
// figures above can be read without it.
void BM_RequestParams_Post100K(benchmark::State& state) {
    const std::string& body = payload100k();
    for (auto _ : state) {
        RequestParams req("POST", kHost, kPostPath, "", body);
        req.addHeader("Content-Type", "application/json");
        benchmark::DoNotOptimize(req.getHeaders());
    }
}
BENCHMARK(BM_RequestParams_Post100K);

// The floor: SHA-256 of the payload, SHA-256 of the canonical request and one HMAC-SHA256 of
// the string to sign, through fetched EVP objects reused across iterations.
class CryptoFloor {
  public:
    CryptoFloor() {
        mMd = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        mMdCtx = EVP_MD_CTX_new();
        mMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mMacCtx = mMac ? EVP_MAC_CTX_new(mMac) : nullptr;
        if (!mMd || !mMdCtx || !mMac || !mMacCtx) throw std::runtime_error("EVP fetch failed");
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!EVP_MAC_CTX_set_params(mMacCtx, params)) throw std::runtime_error("HMAC params");
    }
    ~CryptoFloor() {
        EVP_MAC_CTX_free(mMacCtx);
        EVP_MAC_free(mMac);
        EVP_MD_CTX_free(mMdCtx);
        EVP_MD_free(mMd);
    }
    CryptoFloor(const CryptoFloor&) = delete;
    CryptoFloor& operator=(const CryptoFloor&) = delete;

    void sha256(const std::string& data, unsigned char* out) {
        unsigned int len = 0;
        EVP_DigestInit_ex2(mMdCtx, mMd, nullptr);
        EVP_DigestUpdate(mMdCtx, data.data(), data.size());
        EVP_DigestFinal_ex(mMdCtx, out, &len);
    }
    void hmac(const std::string& key, const std::string& data, unsigned char* out) {
        size_t len = 0;
        EVP_MAC_init(mMacCtx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr);
        EVP_MAC_update(mMacCtx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MAC_final(mMacCtx, out, &len, 32);
    }

  private:
    EVP_MD* mMd = nullptr;
    EVP_MD_CTX* mMdCtx = nullptr;
    EVP_MAC* mMac = nullptr;
    EVP_MAC_CTX* mMacCtx = nullptr;
};

void runFloor(benchmark::State& state, const SigningInput& in) {
    CryptoFloor floor;
    const std::string key = kSk;
    unsigned char out[3][32];
    for (auto _ : state) {
        floor.sha256(in.payload, out[0]);
        floor.sha256(in.canonicalRequest, out[1]);
        floor.hmac(key, in.stringToSign, out[2]);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_Floor_Handshake(benchmark::State& state) {
    runFloor(state, signingInput("GET", kStreamPath, "", false));
}
BENCHMARK(BM_Floor_Handshake);

void BM_Floor_Post100K(benchmark::State& state) {
    const SigningInput in = signingInput("POST", kPostPath, payload100k(), true);
    runFloor(state, in);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.payload.size()));
}
BENCHMARK(BM_Floor_Post100K);

// A RESULT reply as the service sends it during a recognition with interim results.
const char* const kResultReply =
    R"({"resp_type":"RESULT","trace_id":"567e8537-a89c-4f13-bc3b-a1a4f5a6e7b3",)"
    R"("segments":[{"start_time":1200,"end_time":4680,"is_final":false,)"
    R"("result":{"text":"the family of dashwood had long been settled in sussex",)"
    R"("score":0.87}}]})";

// The transport's reading of the reply: the event to deliver and the status after it.
void BM_StreamReply_Result(benchmark::State& state) {
    const std::string payload = kResultReply;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseStreamReply(payload));
    }
}
BENCHMARK(BM_StreamReply_Result);

// The floor for the same reply: parse it and build the event text, nothing else.
void BM_StreamReply_ParseFloor(benchmark::State& state) {
    const std::string payload = kResultReply;
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(payload.data(), payload.size());
        std::string text;
        const rapidjson::Value& segs = doc["segments"];
        for (rapidjson::SizeType i = 0; i < segs.Size(); ++i) {
            text += segs[i]["is_final"].GetBool() ? "FINAL " : "INTER ";
            text += segs[i]["result"]["text"].GetString();
        }
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StreamReply_ParseFloor);

void BM_SetConfig(benchmark::State& state) {
    RAsrClient client("bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.setConfig("pcm16k16bit", "chinese_16k_general", "yes",
                                                  "DEFAULT", "DEFAULT", "DEFAULT", "yes"));
    }
}
BENCHMARK(BM_SetConfig);

// One info line through the library's logger (formatted, written and flushed): the unit of the
// per-write cost that every audio piece and every reply pays.
void BM_LogLine(benchmark::State& state) {
    const std::string key = "bench";
    for (auto _ : state) {
        RASR_INFO("Client {} Write {}", key, 3200);
    }
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
