/*
 * Turns a JSON "config" object into Settings, or into a message saying what is wrong with it.
 * parseSettings reads the members in a fixed order through ConfigReader and stops at the first
 * error, so a client hears of one problem at a time. Values gather in a local copy that reaches
 * the caller only when every check has passed.
 */
#include "Settings.h"

namespace rasr_emulator {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale and the bytes of
// non-ASCII letters are refused.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string quoted(const char* name) {
    return std::string("\"") + name + "\"";
}

// Reads members of one "config" object; each returns what is wrong with the member, or "".
class ConfigReader {
  public:
    explicit ConfigReader(const rapidjson::Value& config) : mConfig(config) {}

    // An absent optional member counts as success and leaves *v as it was, which is how defaults
    // survive. Because the length is passed explicitly, an embedded NUL stays in the value, where
    // checkProperty can refuse it.
    std::string text(const char* name, std::string* v, bool required) const {
        auto it = mConfig.FindMember(name);
        if (it == mConfig.MemberEnd()) {
            return required ? quoted(name) + " is required" : std::string();
        }
        if (!it->value.IsString()) return quoted(name) + " must be a string";
        *v = std::string(it->value.GetString(), it->value.GetStringLength());
        return std::string();
    }

    std::string yesNo(const char* name, bool* v) const {
        // Starting from the current value makes an absent member convert back to itself: true
        // becomes "yes", text() leaves it, and it ends as true.
        std::string value = *v ? "yes" : "no";
        std::string err = text(name, &value, false);
        if (!err.empty()) return err;
        if (value != "yes" && value != "no") return quoted(name) + " must be yes or no";
        *v = value == "yes";
        return std::string();
    }

    std::string integer(const char* name, int* v, int lo, int hi) const {
        auto it = mConfig.FindMember(name);
        if (it == mConfig.MemberEnd()) return std::string();
        // Strings such as "5" and numbers beyond the range of int stop here, before GetInt() and
        // the bounds check; lo and hi themselves are accepted.
        if (!it->value.IsInt()) return quoted(name) + " must be an integer";
        const int x = it->value.GetInt();
        if (x < lo || x > hi) {
            return quoted(name) + " must be between " + std::to_string(lo) + " and " +
                   std::to_string(hi);
        }
        *v = x;
        return std::string();
    }

  private:
    const rapidjson::Value& mConfig;
};

std::string checkProperty(const std::string& property) {
    if (property.empty() || property.size() > 64) return "\"property\" must be a short name";
    for (char c : property) {
        if (!isNameChar(c)) return "\"property\" may hold only letters, digits, '_' and '-'";
    }
    return std::string();
}

}  // namespace

std::string parseSettings(const rapidjson::Value& config, Mode mode, Settings* out) {
    // FindMember() may only be called on an object, so this check must come before any read.
    if (!config.IsObject()) return "\"config\" must be an object";
    const ConfigReader read(config);
    Settings s;
    s.mode = mode;
    std::string format;
    std::string err = read.text("audio_format", &format, true);
    if (!err.empty()) return err;
    if (!lookupAudioFormat(format, &s.format)) {
        return "unknown audio_format \"" + format +
               "\" (pcm16k16bit, pcm8k16bit, ulaw16k8bit, ulaw8k8bit, alaw16k8bit, alaw8k8bit)";
    }
    if (!(err = read.text("property", &s.property, true)).empty()) return err;
    if (!(err = checkProperty(s.property)).empty()) return err;
    if (!(err = read.yesNo("add_punc", &s.addPunc)).empty()) return err;
    if (!(err = read.yesNo("interim_results", &s.interim)).empty()) return err;
    if (!(err = read.integer("vad_head", &s.vadHeadMs, 0, 60000)).empty()) return err;
    if (!(err = read.integer("vad_tail", &s.vadTailMs, 0, 3000)).empty()) return err;
    if (!(err = read.integer("max_seconds", &s.maxSeconds, 1, 60)).empty()) return err;
    *out = s;
    return std::string();
}

// Names match exactly, case included; *out is untouched when none does.
bool lookupAudioFormat(const std::string& name, AudioFormat* out) {
    static const AudioFormat formats[] = {
        {"pcm16k16bit", 16000, 2, AudioFormat::Coding::Pcm16},
        {"pcm8k16bit", 8000, 2, AudioFormat::Coding::Pcm16},
        {"ulaw16k8bit", 16000, 1, AudioFormat::Coding::Ulaw},
        {"ulaw8k8bit", 8000, 1, AudioFormat::Coding::Ulaw},
        {"alaw16k8bit", 16000, 1, AudioFormat::Coding::Alaw},
        {"alaw8k8bit", 8000, 1, AudioFormat::Coding::Alaw},
    };
    for (const auto& f : formats) {
        if (f.name == name) {
            *out = f;
            return true;
        }
    }
    return false;
}

}  // namespace rasr_emulator
