#pragma once
// Recognition engines behind the streaming and one-shot endpoints. An engine stream turns the
// audio of one recognition into segments; the protocol layer (StreamLogic) decides what the
// segments mean for the connection (results, events, endings).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rasr_emulator {

struct AudioFormat {
    enum class Coding { Pcm16, Ulaw, Alaw };
    std::string name;
    int sampleRate = 16000;
    int bytesPerSample = 2;
    Coding coding = Coding::Pcm16;
    int64_t bytesPerSecond() const { return int64_t(sampleRate) * bytesPerSample; }
};

// False when `name` is not an audio format the service knows.
bool lookupAudioFormat(const std::string& name, AudioFormat* out);

enum class Mode { Short, Continue, Sentence };

struct Settings {
    AudioFormat format;
    std::string property;
    bool addPunc = false;
    int vadHeadMs = 10000;
    int vadTailMs = 500;
    int maxSeconds = 30;
    bool interim = false;
    Mode mode = Mode::Continue;
};

struct Segment {
    int64_t startMs = 0, endMs = 0;
    bool isFinal = false;
    std::string text;
    double score = 0;
};

class EngineStream {
  public:
    virtual ~EngineStream() = default;
    // Consumes audio in the recognition's format; appends, in order, the final segments of the
    // sentences that silence closed (only when the mode splits sentences) and, when interim
    // results are wanted, at most one interim segment for the sentence still open.
    virtual void feed(const char* data, size_t len, std::vector<Segment>& out) = 0;
    // End of audio: the final segment of the open sentence, if it holds speech.
    virtual void finish(std::vector<Segment>& out) = 0;
    // Audio time of the first speech of the recognition, -1 before any.
    virtual int64_t firstSpeechMs() const = 0;
};

class EngineFactory {
  public:
    virtual ~EngineFactory() = default;
    // Null with `error` set when the settings cannot be served by this engine.
    virtual std::unique_ptr<EngineStream> open(const Settings& settings, std::string* error) = 0;
    // True when streams must run off the network thread.
    virtual bool slow() const = 0;
};

std::shared_ptr<EngineFactory> makeProbeEngine();
// Null with `error` set when the model cannot be loaded.
std::shared_ptr<EngineFactory> makePocketsphinxEngine(const std::string& modelDir,
                                                      std::string* error);

// G.711 decoding, for engines that need linear samples.
int16_t ulawToLinear(uint8_t v);
int16_t alawToLinear(uint8_t v);

}  // namespace rasr_emulator
