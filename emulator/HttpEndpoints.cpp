/*
 * Answers HTTP requests and judges WebSocket upgrades against a route that the caller has already
 * resolved. Identity requests are matched to a configured account and answered with a token from
 * the token store. One-shot requests are authenticated, parsed and decoded, then returned as a job
 * with an open engine stream; the caller passes that job to runOneShot to get the response.
 * Failures on the way become a status with an error body, or, for upgrades, the fields of the
 * verdict.
 */
#include "HttpEndpoints.h"

#include <ctime>

#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Replies.h"
#include "Settings.h"
#include "common/JsonParse.h"

namespace rasr_emulator {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

HttpResponse refusal(int status, const char* code, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = errorBody(code, message);
    return r;
}

// Leaves `job` null, which tells the caller that the response is already complete.
HttpAnswer answerNow(HttpResponse response) {
    HttpAnswer a;
    a.response = std::move(response);
    return a;
}

// The time is in UTC with whole seconds: the six fractional digits are constant zeros. The result
// has 27 characters for a four-digit year, which fits the buffer.
std::string isoTime(std::chrono::system_clock::time_point t) {
    const time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm utc {};
    gmtime_r(&tt, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    return buf;
}

// Accepts null and non-objects and returns null for them, so lookups can be nested and a gap at
// any depth comes out as one null at the end. The pointer refers into the document and lasts only
// as long as it does.
const rapidjson::Value* member(const rapidjson::Value* v, const char* name) {
    if (v == nullptr || !v->IsObject()) return nullptr;
    auto it = v->FindMember(name);
    return it == v->MemberEnd() ? nullptr : &it->value;
}

// Takes what member returned, null included. The length is passed explicitly, so a string with an
// embedded NUL is copied whole.
bool text(const rapidjson::Value* v, std::string* out) {
    if (v == nullptr || !v->IsString()) return false;
    *out = std::string(v->GetString(), v->GetStringLength());
    return true;
}

struct IdentityClaim {
    std::string name, password, domain, project;
};

// The identity v3 password method with a project scope; what is wrong with it, or "".
std::string parseIdentity(const std::string& body, IdentityClaim* claim) {
    rapidjson::Document doc;
    const bool parsed = com::vessik::speech::internal::parseJson(doc, body);
    if (!parsed || !doc.IsObject()) return "the body is not a JSON object";
    const rapidjson::Value* auth = member(&doc, "auth");
    const rapidjson::Value* identity = member(auth, "identity");
    const rapidjson::Value* methods = member(identity, "methods");
    bool passwordMethod = false;
    if (methods != nullptr && methods->IsArray()) {
        for (const auto& m : methods->GetArray()) {
            // Other methods may stand beside "password" in the list; non-string entries are
            // ignored.
            passwordMethod =
                passwordMethod || (m.IsString() && std::string(m.GetString()) == "password");
        }
    }
    if (!passwordMethod) return "auth.identity.methods must list \"password\"";
    const rapidjson::Value* user = member(member(identity, "password"), "user");
    if (!text(member(user, "name"), &claim->name) ||
        !text(member(user, "password"), &claim->password) ||
        !text(member(member(user, "domain"), "name"), &claim->domain)) {
        return "auth.identity.password.user needs name, password and domain.name";
    }
    if (!text(member(member(member(auth, "scope"), "project"), "name"), &claim->project)) {
        return "auth.scope.project.name is required";
    }
    return std::string();
}

// Returns a pointer into `accounts`, valid while that vector is unchanged, or null. The loop runs
// on after a match, so the last of several equal accounts wins.
const Account* findAccount(const std::vector<Account>& accounts, const IdentityClaim& claim) {
    const Account* found = nullptr;
    for (const Account& a : accounts) {
        // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be
        // compared first. Its running time does not depend on where the contents differ.
        const bool pwOk =
            a.password.size() == claim.password.size() &&
            CRYPTO_memcmp(a.password.data(), claim.password.data(), claim.password.size()) == 0;
        if (a.user == claim.name && a.domain == claim.domain && pwOk &&
            a.project == claim.project) {
            found = &a;
        }
    }
    return found;
}

void nameObject(Writer& w, const char* key, const std::string& name) {
    w.Key(key);
    w.StartObject();
    w.Key("name");
    w.String(name.c_str());
    w.EndObject();
}

// {"token":{"methods":["password"],"issued_at":..,"expires_at":..,
//  "user":{"name":..,"domain":{"name":..}},"project":{"name":..}}}
std::string tokenBody(const TokenInfo& info) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("token");
    w.StartObject();
    w.Key("methods");
    w.StartArray();
    w.String("password");
    w.EndArray();
    w.Key("issued_at");
    w.String(isoTime(info.issued).c_str());
    w.Key("expires_at");
    w.String(isoTime(info.expires).c_str());
    w.Key("user");
    w.StartObject();
    w.Key("name");
    w.String(info.user.c_str());
    nameObject(w, "domain", info.domain);
    w.EndObject();
    nameObject(w, "project", info.project);
    w.EndObject();
    w.EndObject();
    return sb.GetString();
}

// {"trace_id":T,"result":{"text":S,"data":S,"score":x}}: the final segments' texts, joined.
std::string oneShotBody(const std::string& traceId, const std::vector<Segment>& segs) {
    std::string textOut;
    double score = 0;
    for (const Segment& s : segs) {
        // Interim segments are skipped, since a final one carries the settled text.
        if (!s.isFinal) continue;
        if (!textOut.empty()) textOut += " ";
        textOut += s.text;
        // The last final segment's score stands for the whole text; with no final segment it stays
        // 0 and the text is empty.
        score = s.score;
    }
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("trace_id");
    w.String(traceId.c_str());
    w.Key("result");
    w.StartObject();
    w.Key("text");
    w.String(textOut.c_str(), static_cast<rapidjson::SizeType>(textOut.size()));
    w.Key("data");
    w.String(textOut.c_str(), static_cast<rapidjson::SizeType>(textOut.size()));
    w.Key("score");
    w.Double(score);
    w.EndObject();
    w.EndObject();
    return sb.GetString();
}

}  // namespace

HttpEndpoints::HttpEndpoints(const Config& config, TokenStore& tokens, const Authenticator& auth,
                             EngineFactory& engine)
    : mConfig(config), mTokens(tokens), mAuth(auth), mEngine(engine) {}

// The method is checked before any credentials or body, so a GET on the identity or one-shot
// endpoint gets 405 whatever else it holds. Stream paths reach this method only as plain HTTP,
// hence the 426.
HttpAnswer HttpEndpoints::answer(const HttpRequest& request, const Route& route) const {
    switch (route.endpoint) {
        case Route::Endpoint::Identity:
            if (request.method != "POST") return answerNow(refusal(405, kMethodCode, "use POST"));
            return answerNow(identity(request.body));
        case Route::Endpoint::OneShot:
            if (request.method != "POST") return answerNow(refusal(405, kMethodCode, "use POST"));
            return oneShot(request, route.project);
        case Route::Endpoint::Stream:
        case Route::Endpoint::StreamLike:
            return answerNow(
                refusal(426, kBadRequestCode, "this endpoint needs a WebSocket upgrade"));
        case Route::Endpoint::None:
            break;
    }
    return answerNow(refusal(404, kNotFoundCode, "no endpoint at " + route.path));
}

// The checks run in a fixed order and the first failure decides: injected fault, path, method,
// credentials. Passing them all leaves the status at its initial 101.
UpgradeAnswer HttpEndpoints::upgrade(const HttpRequest& request, const Route& route,
                                     int refuseStatus) const {
    UpgradeAnswer a;
    auto refuse = [&a](int status, std::string code, std::string message) {
        a.status = status;
        a.code = std::move(code);
        a.message = std::move(message);
        return a;
    };
    // Comes before the route check, so the fault applies to unknown paths too. A value of 503
    // gives status 503 and code "RASR.503".
    if (refuseStatus > 0) {
        return refuse(refuseStatus, "RASR." + std::to_string(refuseStatus),
                      "upgrade refused (fault injection)");
    }
    // StreamLike paths are refused here as well, with a message that lists the usable ones.
    if (route.endpoint != Route::Endpoint::Stream) {
        return refuse(404, kNotFoundCode,
                      "no streaming endpoint at " + route.path +
                          " (use /v1/{project}/rasr/short-stream, continue-stream or "
                          "sentence-stream)");
    }
    if (request.method != "GET") return refuse(405, kMethodCode, "the upgrade must be a GET");
    // Holds pointers to the request's headers and body, so it must not outlive `request`.
    const SignedRequest signedRequest{request.method, request.target, &request.headers,
                                      &request.body};
    const std::string why = mAuth.check(signedRequest, route.project, &a.how);
    if (!why.empty()) return refuse(401, kAuthCode, why);
    return a;
}

HttpResponse HttpEndpoints::identity(const std::string& body) const {
    IdentityClaim claim;
    const std::string why = parseIdentity(body, &claim);
    if (!why.empty()) return refusal(400, kIamBadRequestCode, why);
    const Account* account = findAccount(mConfig.accounts, claim);
    // A malformed body gets 400 and an unmatched claim 401; the single message does not tell which
    // of the four fields failed.
    if (account == nullptr) {
        return refusal(401, kIamAuthCode,
                       "the user name, password, domain or project is not known here");
    }
    TokenInfo info;
    const std::string token = mTokens.issue(*account, mConfig.tokenLifetimeSeconds, &info);
    HttpResponse r;
    r.status = 201;
    r.body = tokenBody(info);
    r.headers = {{"X-Subject-Token", token}};
    return r;
}

HttpAnswer HttpEndpoints::oneShot(const HttpRequest& request, const std::string& project) const {
    std::string how;
    const SignedRequest signedRequest{request.method, request.target, &request.headers,
                                      &request.body};
    // Credentials are checked against the raw body before it is parsed, so an unauthenticated
    // caller gets 401 even for broken JSON.
    const std::string why = mAuth.check(signedRequest, project, &how);
    if (!why.empty()) return answerNow(refusal(401, kAuthCode, why));
    auto bad = [](const std::string& m) { return answerNow(refusal(400, kBadRequestCode, m)); };
    rapidjson::Document doc;
    const bool parsed = com::vessik::speech::internal::parseJson(doc, request.body);
    if (!parsed || !doc.IsObject()) return bad("the body is not a JSON object");
    auto cfg = doc.FindMember("config");
    if (cfg == doc.MemberEnd()) return bad("\"config\" is required");
    Settings settings;
    const std::string err = parseSettings(cfg->value, Mode::Short, &settings);
    if (!err.empty()) return bad(err);
    auto data = doc.FindMember("data");
    if (data == doc.MemberEnd() || !data->value.IsString()) return bad("\"data\" must be a string");
    auto job = std::make_unique<OneShotJob>();
    if (!decodeBase64(std::string(data->value.GetString(), data->value.GetStringLength()),
                      &job->audio)) {
        return bad("\"data\" is not base64");
    }
    if (job->audio.empty()) return bad("\"data\" holds no audio");
    // Computed in 64 bits so that the product cannot overflow. At 32000 bytes per second the limit
    // is 1920000 bytes, and exactly 60 seconds still passes.
    if (int64_t(job->audio.size()) > int64_t(60) * settings.format.bytesPerSecond()) {
        return bad("one-shot audio is limited to 60 seconds");
    }
    settings.vadHeadMs = 0;
    std::string engineError;
    // Opened here rather than in runOneShot so that settings the engine rejects can still be
    // answered with 400. With pocketsphinx the open stream holds a pooled decoder until the job is
    // destroyed.
    job->stream = mEngine.open(settings, &engineError);
    if (!job->stream) return bad(engineError);
    job->traceId = newTraceId();
    HttpAnswer a;
    a.job = std::move(job);
    return a;
}

HttpResponse HttpEndpoints::runOneShot(OneShotJob& job) {
    std::vector<Segment> segs;
    job.stream->feed(job.audio.data(), job.audio.size(), segs);
    // Only what finish returns is reported. In Mode::Short the pocketsphinx stream does not close
    // utterances during feed, so what it has left here is interim.
    segs.clear();
    job.stream->finish(segs);
    HttpResponse r;
    r.status = 200;
    r.body = oneShotBody(job.traceId, segs);
    return r;
}

// Collects 6 bits per character and emits a byte whenever 8 are available. "TWE=" runs through 6,
// 12 and 10 bits, giving "Ma" with 2 bits left over. `out` is cleared first and may hold a partial
// result on false.
bool decodeBase64(const std::string& in, std::string* out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    out->clear();
    out->reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : in) {
        if (c == '\r' || c == '\n' || c == ' ') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0) return false;  // data after padding
        const int v = value(c);
        if (v < 0) return false;
        // Old bits shifted out at the top have already been emitted; at most 6 pending bits matter
        // before each shift.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Six leftover bits mean a lone last character, which cannot form a byte. Leftovers of 2 or 4
    // bits are normal and their value is not checked, nor must the padding match the length.
    return pad <= 2 && bits < 6;
}

}  // namespace rasr_emulator
