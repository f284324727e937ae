// The two JSON texts the library composes from application values: the identity request body
// and the streaming settings of setConfig. The input is up to seven fields separated by the byte
// 0x1F (missing ones are empty): fields 0 to 3 are the identity body's user name, password,
// domain and project, and setConfig's audio format, property, add_punc and interim_results;
// fields 4 to 6 pick vad_head, vad_tail and max_seconds. Those three go into the settings bare,
// as numbers, by design, so they are always given as "DEFAULT" or as an integer.
//
// Properties: both texts always parse as JSON with the documented structure, and every quoted
// member holds exactly the value given (or the default that "DEFAULT" selects); the numbers read
// back as the integers given.

#include <vessik/speech/RAsrClient.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "FuzzSupport.h"
#include "protocol/WireTemplates.h"

namespace {

using com::vessik::speech::RAsrClient;
namespace templates = com::vessik::speech::internal;

std::string stringOf(const rapidjson::Value& v) {
    return std::string(v.GetString(), v.GetStringLength());
}

// `v` is an object holding exactly the members `names`, in this order.
bool hasMembers(const rapidjson::Value& v, const std::vector<const char*>& names) {
    if (!v.IsObject() || v.MemberCount() != names.size()) return false;
    size_t i = 0;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it, ++i) {
        if (stringOf(it->name) != names[i]) return false;
    }
    return true;
}

bool isString(const rapidjson::Value& v, const std::string& expected) {
    return v.IsString() && stringOf(v) == expected;
}

void checkIdentityBody(const std::vector<std::string>& f) {
    const std::string body = templates::identityRequestBody(f[0], f[1], f[2], f[3]);
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    FUZZ_CHECK(!doc.HasParseError(), body);
    FUZZ_CHECK(hasMembers(doc, {"auth"}), body);
    const rapidjson::Value& auth = doc["auth"];
    FUZZ_CHECK(hasMembers(auth, {"identity", "scope"}), body);
    const rapidjson::Value& identity = auth["identity"];
    FUZZ_CHECK(hasMembers(identity, {"password", "methods"}), body);
    const rapidjson::Value& methods = identity["methods"];
    FUZZ_CHECK(methods.IsArray() && methods.Size() == 1 && isString(methods[0], "password"), body);
    FUZZ_CHECK(hasMembers(identity["password"], {"user"}), body);
    const rapidjson::Value& user = identity["password"]["user"];
    FUZZ_CHECK(hasMembers(user, {"name", "password", "domain"}), body);
    FUZZ_CHECK(isString(user["name"], f[0]), body);
    FUZZ_CHECK(isString(user["password"], f[1]), body);
    FUZZ_CHECK(hasMembers(user["domain"], {"name"}), body);
    FUZZ_CHECK(isString(user["domain"]["name"], f[2]), body);
    FUZZ_CHECK(hasMembers(auth["scope"], {"project"}), body);
    FUZZ_CHECK(hasMembers(auth["scope"]["project"], {"name"}), body);
    FUZZ_CHECK(isString(auth["scope"]["project"]["name"], f[3]), body);
}

// "DEFAULT", or an integer derived from the field, as text.
std::string bareNumber(const std::string& field, long long& value, long long fallback) {
    if (field == "DEFAULT") {
        value = fallback;
        return field;
    }
    long long n = 0;
    for (unsigned char c : field) n = (n * 131 + c) % 2000000011LL;
    value = field.size() % 2 ? -n : n;
    return std::to_string(value);
}

// The settings text as the library logged it.
std::string loggedSettings() {
    static const std::string marker = "Client start config ";
    for (const std::string& line : rasr_fuzz::capturedLog().messages) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) return line.substr(at + marker.size());
    }
    return std::string();
}

void checkSettings(const std::vector<std::string>& f) {
    static RAsrClient client("fuzz");
    long long head = 0, tail = 0, max = 0;
    const std::string vadHead = bareNumber(f[4], head, 10000);
    const std::string vadTail = bareNumber(f[5], tail, 500);
    const std::string maxSeconds = bareNumber(f[6], max, 30);

    rasr_fuzz::capturedLog().messages.clear();
    FUZZ_CHECK(client.setConfig(f[0], f[1], f[2], vadHead, vadTail, maxSeconds, f[3]), f[0]);
    const std::string text = loggedSettings();

    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    FUZZ_CHECK(!doc.HasParseError(), text);
    FUZZ_CHECK(hasMembers(doc, {"audio_format", "property", "add_punc", "vad_head", "vad_tail",
                                "max_seconds", "interim_results"}),
               text);
    FUZZ_CHECK(isString(doc["audio_format"], f[0]), text);
    FUZZ_CHECK(isString(doc["property"], f[1]), text);
    FUZZ_CHECK(isString(doc["add_punc"], f[2] == "DEFAULT" ? "no" : f[2]), text);
    FUZZ_CHECK(isString(doc["interim_results"], f[3] == "DEFAULT" ? "no" : f[3]), text);
    FUZZ_CHECK(doc["vad_head"].IsInt64() && doc["vad_head"].GetInt64() == head, text);
    FUZZ_CHECK(doc["vad_tail"].IsInt64() && doc["vad_tail"].GetInt64() == tail, text);
    FUZZ_CHECK(doc["max_seconds"].IsInt64() && doc["max_seconds"].GetInt64() == max, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    std::vector<std::string> fields =
        rasr_fuzz::split(std::string(reinterpret_cast<const char*>(data), size), '\x1f');
    fields.resize(7);
    checkIdentityBody(fields);
    checkSettings(fields);
    return 0;
}
