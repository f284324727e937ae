#include "protocol/WireTemplates.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/JsonWrite.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

struct Slot {
    const char* placeholder;  // replaced at its first occurrence in the template
    std::string value;        // inserted exactly as given
};

// Replaces each slot's placeholder in one pass over `tmpl`, so that no value is searched again.
template <size_t N>
std::string fill(const std::string& tmpl, const Slot (&slots)[N]) {
    struct Hit {
        size_t at;
        size_t length;
        const std::string* value;
    };
    std::vector<Hit> hits;
    hits.reserve(N);
    size_t extra = 0;
    for (const Slot& slot : slots) {
        const size_t at = tmpl.find(slot.placeholder);
        if (at != std::string::npos) {
            hits.push_back({at, std::strlen(slot.placeholder), &slot.value});
            extra += slot.value.size();
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at < b.at; });

    std::string out;
    out.reserve(tmpl.size() + extra);
    size_t pos = 0;
    for (const Hit& hit : hits) {
        if (hit.at < pos) {
            continue;  // overlaps an earlier placeholder; the templates have none such
        }
        out.append(tmpl, pos, hit.at - pos);
        out += *hit.value;
        pos = hit.at + hit.length;
    }
    out.append(tmpl, pos, std::string::npos);
    return out;
}

// The identity request template: 23 segments on one line, each followed by a fixed run of
// spaces.
struct TemplateSegment {
    const char* text;
    int spacesAfter;
};
constexpr TemplateSegment kIdentityTemplate[] = {
    {"{", 35},
    {"\"auth\": {", 46},
    {"\"identity\": {", 46},
    {"\"password\": {", 46},
    {"\"user\": {", 50},
    {"\"name\": \"USERNAME\",", 34},
    {"\"password\": \"PASSWORD\",", 30},
    {"\"domain\": {", 48},
    {"\"name\": \"DOMAINNAME\"", 29},
    {"}", 52},
    {"}", 52},
    {"},", 56},
    {"\"methods\": [", 46},
    {"\"password\"", 41},
    {"]", 52},
    {"},", 55},
    {"\"scope\": {", 49},
    {"\"project\": {", 47},
    {"\"name\": \"PROJECTNAME\"", 28},
    {"}", 52},
    {"}", 53},
    {"}", 54},
    {"}", 0},
};

const std::string& identityTemplate() {
    static const std::string text = [] {
        std::string t;
        for (const TemplateSegment& segment : kIdentityTemplate) {
            t += segment.text;
            t.append(static_cast<size_t>(segment.spacesAfter), ' ');
        }
        return t;
    }();
    return text;
}

// The settings line as the service has always received it, runs of spaces included.
const std::string& settingsTemplate() {
    static const std::string text = [] {
        auto sp = [](size_t n) { return std::string(n, ' '); };
        return "{" + sp(42) + "\"audio_format\": \"AUDIOFORMAT\"," + sp(22) +
               "\"property\": \"PROPERTY\"," + sp(29) + "\"add_punc\": \"ADDPUNC\"," + sp(30) +
               "\"vad_head\": VADHEAD," + sp(34) + "\"vad_tail\": VADTAIL," + sp(34) +
               "\"max_seconds\": MAXSECONDS," + sp(28) + "\"interim_results\": \"INTERIMRESULTS\"" +
               sp(13) + "}";
    }();
    return text;
}

const char* const kStartTemplate = "{\"command\":\"START\", \"config\": CONFIG }";
// The END command's own bytes (the client's ordinary END says "cancel": false), the flag turned.
const char* const kCancelCommand = "{\"command\": \"END\", \"cancel\": true}";

}  // namespace

std::string identityRequestBody(const std::string& userName, const std::string& password,
                                const std::string& domainName, const std::string& project) {
    const Slot slots[] = {
        {"USERNAME", jsonEscaped(userName)},
        {"PASSWORD", jsonEscaped(password)},
        {"DOMAINNAME", jsonEscaped(domainName)},
        {"PROJECTNAME", jsonEscaped(project)},
    };
    return fill(identityTemplate(), slots);
}

std::string settingsText(const std::string& audioFormat, const std::string& property,
                         const std::string& addPunc, const std::string& vadHead,
                         const std::string& vadTail, const std::string& maxSeconds,
                         const std::string& interimResults) {
    const Slot slots[] = {
        {"AUDIOFORMAT", jsonEscaped(audioFormat)},
        {"PROPERTY", jsonEscaped(property)},
        {"ADDPUNC", jsonEscaped(addPunc)},
        {"VADHEAD", vadHead},
        {"VADTAIL", vadTail},
        {"MAXSECONDS", maxSeconds},
        {"INTERIMRESULTS", jsonEscaped(interimResults)},
    };
    return fill(settingsTemplate(), slots);
}

std::string startCommand(const std::string& settings) {
    const Slot slots[] = {{"CONFIG", settings}};
    return fill(kStartTemplate, slots);
}

const std::string& cancelCommand() {
    static const std::string command(kCancelCommand);
    return command;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
