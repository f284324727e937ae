// rasr recognize: one-shot recognition of a short clip in a single HTTPS request.

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/signer.h>

#include "Args.h"
#include "Commands.h"
#include "Common.h"
#include "Output.h"
#include "Wav.h"
#include "transport/ServiceUri.h"

namespace rasr_cli {

namespace {

// The service's limit for one-shot audio; reading stops there, whatever the input holds.
constexpr size_t kMaxSeconds = 60;

// The options go both to the command's shape and to its help text, so an entry added here reaches
// the two together. The defaults named in the descriptions are only words: the values come from
// runRecognize and the helpers it calls, and have to be kept in step.
std::vector<OptionSpec> recognizeOptions() {
    std::vector<OptionSpec> known = serviceOptions();
    const std::vector<OptionSpec> own = {
        {"audio-format", true, "F",
         "audio_format (default from the audio: pcm16k16bit or pcm8k16bit)"},
        {"property", true, "P",
         "property (default english_16k_general, or english_8k_general for 8 kHz audio)"},
        {"add-punc", true, "yes|no", "add_punc (default: the service's)"},
        {"help", false, "", "this text"},
    };
    known.insert(known.end(), own.begin(), own.end());
    const std::vector<OptionSpec> creds = credentialOptions();
    known.insert(known.end(), creds.begin(), creds.end());
    return known;
}

// The limit in the text is built from kMaxSeconds, so it follows the constant that readClip
// enforces. The exit statuses are written out by hand and must match what runRecognize and
// recognize return.
std::string recognizeHelp() {
    return "usage: rasr recognize [options] FILE|-\n"
           "\n"
           "Recognises a short clip (WAV, FLAC, Ogg Vorbis or Opus, MP3, converted to 16 kHz\n"
           "mono, or 8 kHz for an 8k property or format; or raw PCM on standard input) in one\n"
           "HTTPS request and prints the text.\n"
           "\n"
           "options:\n" +
           formatOptions(recognizeOptions()) +
           "\n"
           "Credentials as for rasr stream: RASR_TOKEN or --token-file, or an access key with\n"
           "RASR_SECRET_KEY or --secret-key-file (signed request). Never on the command line.\n"
           "The service takes at most " +
           std::to_string(kMaxSeconds) +
           " s of audio in one request; longer input is refused\n"
           "before anything is sent (rasr stream takes any length).\n"
           "Exit status: 0 text printed, 1 the service refused, reported an error or could not be\n"
           "reached, or standard output could not be written, 2 bad options or audio.\n"
           "\n"
           "example:\n"
           "  rasr recognize --service-host https://127.0.0.1:8443 --project p1 --ca ca.pem "
           "clip.wav\n"
           "  rasr recognize ... voicemail.mp3\n";
}

// Declares an HTTPS service, where the stream command declares a WebSocket one.
CommandShape recognizeShape() {
    return audioCommandShape("recognize", recognizeOptions(), recognizeHelp(),
                             CommandShape::Service::Https);
}

std::string base64(const std::string& bytes) {
    // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
    // also writes a closing NUL, which lands on the string's own terminator and is not counted in
    // its result.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

// Builds {"config": {"audio_format", "property", "add_punc"}, "data"} with the audio as base64 in
// "data". The writer takes members in call order and each StartObject needs its EndObject, so
// "data" has to come after the inner object is closed.
std::string requestBody(const std::string& audioFormat, const std::string& property,
                        const std::string& addPunc, const std::string& audio) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("config");
    w.StartObject();
    w.Key("audio_format");
    w.String(audioFormat.c_str(), static_cast<rapidjson::SizeType>(audioFormat.size()));
    w.Key("property");
    w.String(property.c_str(), static_cast<rapidjson::SizeType>(property.size()));
    // Left out when not given, so that the service's own default applies instead of an empty
    // value.
    if (!addPunc.empty()) {
        w.Key("add_punc");
        w.String(addPunc.c_str(), static_cast<rapidjson::SizeType>(addPunc.size()));
    }
    w.EndObject();
    w.Key("data");
    const std::string data = base64(audio);
    w.String(data.c_str(), static_cast<rapidjson::SizeType>(data.size()));
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

// The whole clip, or false with one line said when there is none or it is over the service's
// limit.
bool readClip(const Io& io, AudioSource& audio, const std::string& path, std::string& pcm) {
    // Samples are 16-bit mono, two bytes each: 16000 Hz makes 32000 bytes a second and a cap of
    // 1920000 bytes, 8000 Hz half of that.
    const size_t bytesPerSecond = static_cast<size_t>(audio.info().sampleRate) * 2;
    bool over = false;
    pcm = audio.readAll(kMaxSeconds * bytesPerSecond, over);
    const std::string name = path == "-" ? "standard input" : shortened(path, kPathLimit);
    // Comes before the other checks, so that a failed read is reported with its own reason and not
    // as a clip without audio.
    if (!audio.readError().empty()) {
        complain(io, audio.readError());
        return false;
    }
    if (over) {
        complain(io, name + ": more than " + std::to_string(kMaxSeconds) +
                         " s of audio, the most the service takes in one request (" +
                         std::to_string(kMaxSeconds * bytesPerSecond) + " bytes at " +
                         std::to_string(audio.info().sampleRate) +
                         " Hz); rasr stream takes longer audio");
        return false;
    }
    if (pcm.empty()) {
        complain(io, name + ": no audio");
        return false;
    }
    return true;
}

// Posts the request to `path` of the service; the HTTP status (0: no reply), the body in `reply`.
long post(const Preamble& pre, const std::string& path, const std::string& body,
          std::string& reply) {
    // The same url and body strings are signed and sent; changing either between the two steps
    // would make the signature disagree with the request.
    const std::string url = pre.base + path;
    com::vessik::speech::RAsrHttpClient http;
    http.setCaFile(pre.caFile);
    http.setProxy(pre.proxy);  // checked by the preamble
    std::stringstream out;
    std::map<std::string, std::string> headers;
    // Stays 0 unless the client sets it, which the caller reads as no reply.
    long status = 0;
    if (pre.creds.useKeys) {
        // The signature covers exactly what goes out: the Host header as libcurl writes it (the
        // port only when it is not the scheme's default), path, body, content type.
        const com::vessik::speech::internal::ServiceUri target =
            com::vessik::speech::internal::parseServiceUri(url);
        // Without a host and a path there is nothing to sign, so nothing is sent and the caller
        // sees the 0 for no reply.
        if (!target.valid) return 0;
        RequestParams request("POST", target.hostHeader, target.path, target.query, body);
        // Has to precede createSignature, or the content type would not be part of what is signed.
        request.addHeader("Content-Type", "application/json");
        Signer signer(pre.creds.accessKey, pre.creds.secretKey);
        signer.createSignature(&request);
        http.postJsonWithAKSK(url, body, &request, out, headers, status);
    } else {
        http.postJsonWithToken(url, body, pre.creds.token, out, headers, status);
    }
    // Copied whatever the status is, since the body of a refusal may hold the service's error code
    // and message.
    reply = out.str();
    return status;
}

// Sends the request and prints the text: the exit status.
int recognize(const Io& io, const Preamble& pre, const std::string& body) {
    const std::string path = "/v1/" + pre.project + "/asr/short-audio";
    std::string reply;
    const long status = post(pre, path, body, reply);
    // Handled apart from real HTTP statuses, as readRecognizeReply would otherwise report a
    // refusal with "HTTP 0".
    if (status == 0) {
        complain(io, "no reply from " + shortened(pre.base + path, kPathLimit) +
                         " (connection, certificate or time-out; details in run.log)");
        return kExitFailure;
    }
    const RecognizeReply said = readRecognizeReply(status, reply);
    if (!said.ok) {
        complain(io, said.error);
        return kExitFailure;
    }
    int err = 0;
    // The text was already filtered for a terminal by readRecognizeReply. `err` carries the cause
    // of a failed write from writeOut to outputFailed, which supplies the exit status.
    return writeOut(io, said.text + "\n", err) ? kExitOk : outputFailed(io, err);
}

}  // namespace

// Runs in stages, each ending the command on failure: options and credentials, opening the audio,
// choosing the format, reading the whole clip, then the request. Nothing is sent until the clip
// has been read and measured. Faults in the audio give kExitUsage, while those of the service give
// kExitFailure. The preamble has to come before the audio, because a secret and the clip may both
// arrive on standard input, secret first.
int runRecognize(const std::vector<std::string>& argv, const Io& io) {
    Preamble pre;
    const int status = readPreamble(argv, io, recognizeShape(), nullptr, pre);
    if (status != kGoOn) return status;
    const std::string& path = pre.args.positional[0];
    AudioSource audio;
    std::string pcm, error;
    const std::string format = pre.args.get("audio-format");
    // A known --audio-format wins over the property: pcm16k16bit with an 8k property gives 16000.
    // With no format, english_8k_general gives 8000. The 0 names no rate and leaves the choice to
    // the audio.
    const uint32_t rate = format == "pcm8k16bit"                                     ? 8000
                          : format == "pcm16k16bit"                                  ? 16000
                          : pre.args.get("property").find("8k") != std::string::npos ? 8000
                                                                                     : 0;
    if (!audio.openAny(path, 16000, rate, error)) {
        complain(io, error);
        return kExitUsage;
    }
    std::string audioFormat = pre.args.get("audio-format");
    // Derived from the audio as opened, so it describes the samples that are really sent. A format
    // given by the user goes out as it stands.
    if (audioFormat.empty()) audioFormat = serviceAudioFormat(audio.info());
    if (audioFormat.empty()) {
        complain(io, shortened(path, kPathLimit) + ": " + std::to_string(audio.info().sampleRate) +
                         " Hz audio; the service takes 16000 or 8000 Hz, or name the format with "
                         "--audio-format");
        return kExitUsage;
    }
    if (!readClip(io, audio, path, pcm)) return kExitUsage;
    const std::string body =
        requestBody(audioFormat, pre.args.get("property", defaultProperty(audio.info())),
                    pre.args.get("add-punc"), pcm);
    return recognize(io, pre, body);
}

}  // namespace rasr_cli
