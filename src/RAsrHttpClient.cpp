/*
 * Sends JSON by HTTP POST through libcurl and turns the replies into an identity token or a
 * recognition text. A public operation copies the settings under the mutex, prepares a sink and
 * header lines, and hands them to performPost; libcurl then feeds the reply to the bounded
 * callbacks, which count and store it in the sink. The HTTP status is written only after a
 * complete transfer, so a caller that starts it at 0 can recognise a failure. The parse functions
 * judge a complete reply without any network access, and the operations log what went wrong and
 * answer with an empty string.
 */
#include <vessik/speech/RAsrHttpClient.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include <vessik/speech/StringUtil.h>
#include <vessik/speech/utils.h>

#include "HttpReplies.h"
#include "JsonParse.h"
#include "Log.h"
#include "TemplateFill.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

// Time bounds of every transfer; the class comment states them to the application.
constexpr long kConnectTimeoutSeconds = 10;
// Together these two end a transfer whose speed stays below 1 byte per second for 30 seconds, so a
// stalled server is given up long before the limit on the whole call.
constexpr long kLowSpeedLimitBytesPerSecond = 1;
constexpr long kLowSpeedTimeSeconds = 30;

// Default bounds of a call; the class comment and the setters state them to the application.
constexpr size_t kDefaultIdentityBodyBytes = size_t(4) << 20;
// A shift by 20 counts in MiB and a shift by 10 in KiB: 16 << 20 is 16777216 bytes, 128 << 10 is
// 131072.
constexpr size_t kDefaultRecognitionBodyBytes = size_t(16) << 20;
constexpr size_t kDefaultHeaderBytes = size_t(128) << 10;
// 600000 ms, ten minutes. The type is long because libcurl reads its numeric options as long from
// a variadic call.
constexpr long kDefaultCallTimeoutMs = 10L * 60 * 1000;

// The replacement for identity token values in the header trace.
constexpr const char* kRedacted = "<redacted>";

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Appends one header line; false when libcurl could not allocate it (the list stays intact).
bool appendLine(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    // libcurl returns the head of the list, which for a list that already has entries is the
    // pointer held here. Without the release, reset would free the old pointer and with it the
    // list just stored.
    list.release();
    list.reset(grown);
    return true;
}

// A header line break would let a value smuggle further headers into the request.
bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// How a transfer ended short of a reply; the public operations log it, so that each line names
// the operation it belongs to. `detail` says which bound was hit, or what libcurl said beyond its
// code's text.
struct TransferResult {
    // Only PerformFailed carries a libcurl code and possibly a detail; the other kinds leave both
    // at their defaults.
    enum Kind { Completed, InitFailed, LineBreak, ListFailed, PerformFailed };
    Kind kind = Completed;
    CURLcode code = CURLE_OK;
    std::string detail;
};

// Joins libcurl's general text and the detail, for example "Timeout was reached (the call's time
// limit of 5000 ms passed)". Without a detail the parentheses are left out as well.
std::string performFailureText(const TransferResult& transfer) {
    std::string text = curl_easy_strerror(transfer.code);
    if (!transfer.detail.empty()) {
        text += " (" + transfer.detail + ")";
    }
    return text;
}

// Why a transfer failed, as far as the client can tell beyond libcurl's result code.
std::string failureDetail(CURLcode code, const httpreplies::ReplySink& sink, const char* errorText,
                          long timeoutMs, std::chrono::steady_clock::duration elapsed) {
    // The overrun flag is asked first because a callback that refuses data shows up in libcurl's
    // result merely as a write error, which would not tell the reader which limit was hit.
    if (sink.overrun == httpreplies::ReplySink::Body) {
        return "reply body over the limit of " + std::to_string(sink.bodyLimit) + " bytes";
    }
    if (sink.overrun == httpreplies::ReplySink::Headers) {
        return "reply headers over the limit of " + std::to_string(sink.headerLimit) + " bytes";
    }
    // libcurl collects each header line whole before handing it over, and reports a line over
    // its fixed limit as an allocation failure, without a word in the error buffer.
    if (code == CURLE_OUT_OF_MEMORY && sink.bodyBytes == 0) {
        return "a reply header line over libcurl's limit of " +
               std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
    }
    const std::string said = StringUtil::cutForMessage(errorText);
    // libcurl times the call on a clock of its own, in whole milliseconds: its deadline may
    // pass a hair before this one. Its other time bounds lie seconds away.
    const auto slack = std::chrono::milliseconds(20);
    // libcurl uses this one code for the connect, low-speed and whole-call limits, so the elapsed
    // time has to tell them apart. With a limit of 600000 ms, an end after 599990 ms passes the
    // test (599990 + 20 >= 600000) and is put down to the call's limit; an end after 10000 ms
    // keeps libcurl's text alone.
    if (code == CURLE_OPERATION_TIMEDOUT &&
        elapsed + slack >= std::chrono::milliseconds(timeoutMs)) {
        return "the call's time limit of " + std::to_string(timeoutMs) + " ms passed" +
               (said.empty() ? std::string() : ": " + said);
    }
    return said;
}

// Runs one POST with the given header lines; the reply goes to `sink`. The handle is declared
// after the list so that it is released first.
TransferResult performPost(const std::string& caFile, long timeoutMs, const std::string& url,
                           const std::string& content, const std::vector<std::string>& lines,
                           httpreplies::ReplySink& sink, long& httpCode) {
    HeaderList list;
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        return {TransferResult::InitFailed, CURLE_OK, std::string()};
    }
    CURL* curl = handle.get();
    // Zeroed because libcurl may fail without writing a message; failureDetail then reads an empty
    // string.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &httpreplies::boundedBody);
    // Body and header callbacks share one sink, so failureDetail finds both byte counts and the
    // overrun flag in one place.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &httpreplies::boundedHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and makes no copy, so content must stay alive and unchanged until
    // the transfer ends. The size is given separately, so a NUL byte inside the content does not
    // cut it short.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    // Verification of peer and host stays at libcurl's default (on); only the roots may change.
    // With a CA file of its own the client trusts that file alone, not the system's directory.
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        // Setting the CA file alone would leave libcurl's default directory of certificates in use
        // beside it.
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // The url comes from the caller; this keeps one with another scheme, such as file, from being
    // opened.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals for timeouts, which does not go well with an
    // application that has several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    // Covers the call from start to end, connecting included, even when data keeps flowing fast
    // enough for the low-speed check.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);

    // All lines are checked before anything is sent, so a refused line means that the server saw
    // no part of the request.
    for (const std::string& line : lines) {
        if (hasLineBreak(line)) {
            return {TransferResult::LineBreak, CURLE_OK, std::string()};
        }
        if (!appendLine(list, line)) {
            return {TransferResult::ListFailed, CURLE_OK, std::string()};
        }
    }
    // libcurl stores the pointer and does not copy the lines, so the list has to outlive the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

    // A steady clock, since a change of the system time during the call would spoil the comparison
    // with the time limit.
    const auto started = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    // Returns without touching httpCode, even if a status line had already arrived. Both getRecog
    // overloads rely on this: they take a code still at 0 as a failed transfer.
    if (result != CURLE_OK) {
        return {TransferResult::PerformFailed, result,
                failureDetail(result, sink, errorText, timeoutMs,
                              std::chrono::steady_clock::now() - started)};
    }
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
        httpCode = code;
    }
    // A default TransferResult means Completed.
    return {};
}

// Expands in the calling operation so that the log line carries its name. A header line may hold
// a token or a signature, so the line-break refusal names none of it.
#define RASR_LOG_TRANSFER_RESULT(transfer)                                                   \
    do {                                                                                     \
        switch ((transfer).kind) {                                                           \
            case TransferResult::Completed:                                                  \
                break;                                                                       \
            case TransferResult::InitFailed:                                                 \
                RASR_ERROR("Error when curl_easy_init");                                     \
                break;                                                                       \
            case TransferResult::LineBreak:                                                  \
                RASR_ERROR("Error header line with a line break, request not sent");         \
                break;                                                                       \
            case TransferResult::ListFailed:                                                 \
                RASR_ERROR("Error when curl_slist_append");                                  \
                break;                                                                       \
            case TransferResult::PerformFailed:                                              \
                RASR_ERROR("Error when curl_easy_perform {}", performFailureText(transfer)); \
                break;                                                                       \
        }                                                                                    \
    } while (false)

// The identity request template: 23 segments on one line, each followed by a fixed run of
// spaces. Its bytes are part of the wire contract, so the layout is kept exactly.
struct TemplateSegment {
    const char* text;
    int spacesAfter;
};
// The words in capitals are the placeholders named in the slots of identityRequestBody, so a
// change to one has to be made in both places. The number is the run of spaces after the text: the
// body starts with "{", 35 spaces and then "\"auth\": {".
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

// Built on the first call and kept for the life of the program, which is why a reference may be
// returned. The language makes this first initialisation happen once, even when threads arrive
// together.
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

// Names the JSON type for log reasons. The parser has separate types for true and false; both read
// as "boolean" here.
const char* typeName(const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "boolean";
        case rapidjson::kObjectType:
            return "object";
        case rapidjson::kArrayType:
            return "array";
        case rapidjson::kStringType:
            return "string";
        case rapidjson::kNumberType:
            return "number";
    }
    return "unknown";
}

// The string member `name` of `object`, or a reason why there is none.
bool readString(const rapidjson::Value& object, const char* name, std::string& out,
                std::string& reason) {
    // FindMember may only be asked of a JSON object, so the callers check IsObject beforehand. On
    // failure `out` keeps its old value, and on success `reason` does.
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        reason = std::string("no member \"") + name + "\"";
        return false;
    }
    if (!member->value.IsString()) {
        reason = std::string("member \"") + name + "\" is " + typeName(member->value);
        return false;
    }
    // Copies by length, so a string with an escaped NUL character in it arrives whole.
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

}  // namespace

namespace httpreplies {

// libcurl takes any return value other than the number of bytes offered as a failure and aborts
// the transfer, so the full count is reported back.
size_t responseProcess(char* ptr, size_t size, size_t nmemb, void* stream) {
    const size_t count = size * nmemb;
    static_cast<std::stringstream*>(stream)->write(ptr, static_cast<std::streamsize>(count));
    return count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Such lines do not split into a name and a value, so they are stored whole as a key
// with a fixed marker as the value, and the transfer goes on.
size_t headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const size_t count = size * nmemb;
    auto& headers = *static_cast<std::map<std::string, std::string>*>(userdata);
    const std::string line(ptr, count);
    std::vector<std::string> parts;
    StringUtil::splitString(line, ':', parts);
    if (parts.size() < 2) {
        headers[line] = "ERROR header";
        RASR_DEBUG("Get no kv header {}", StringUtil::cutForMessage(line));
        return count;
    }
    // Header names do not depend on case: "X-Subject-Token" and "x-subject-token" must land on the
    // same key, and parseTokenReply looks for the lower-case form. If a name comes twice, the
    // later value replaces the earlier one.
    const std::string key = toLowerCaseStr(parts[0]);
    // The value is still stored in full for the caller; only the debug line gets the replacement.
    const bool secret = key == "x-subject-token";
    std::string& value = headers[key];
    value = parts[1];
    RASR_DEBUG("Get debug header {} {}", StringUtil::cutForMessage(key),
               secret ? std::string(kRedacted) : StringUtil::cutForMessage(value));
    return count;
}

size_t boundedBody(char* ptr, size_t size, size_t nmemb, void* sink) {
    auto& s = *static_cast<ReplySink*>(sink);
    const size_t count = size * nmemb;
    // Compares with the room left instead of adding count to the total, so a huge count cannot
    // overflow; the min keeps the subtraction from going below zero. With a limit of 100 and 90
    // bytes counted, a block of 10 still fits and one of 11 is refused.
    if (count > s.bodyLimit - std::min(s.bodyBytes, s.bodyLimit)) {
        s.overrun = ReplySink::Body;
        // Returning 0 for a block that has bytes makes libcurl stop the transfer; the flag set
        // above lets failureDetail name the reason.
        return 0;
    }
    s.bodyBytes += count;
    if (s.body != nullptr) {
        return responseProcess(ptr, size, nmemb, s.body);
    }
    // Without a body stream only the start is kept. If the cap were 500 bytes with 480 already
    // held, a block of 100 would add 20 and later blocks nothing. The whole count is still
    // returned so that the transfer continues, and bodyBytes goes on counting the full size.
    const size_t keep =
        std::min(count, StringUtil::kMessageValueBytes -
                            std::min(s.bodyStart.size(), StringUtil::kMessageValueBytes));
    s.bodyStart.append(ptr, keep);
    return count;
}

// The limit applies to the sum of all header lines, not to each one. A line that would pass it is
// refused before it reaches the map.
size_t boundedHeader(char* ptr, size_t size, size_t nmemb, void* sink) {
    auto& s = *static_cast<ReplySink*>(sink);
    const size_t count = size * nmemb;
    if (count > s.headerLimit - std::min(s.headerBytes, s.headerLimit)) {
        s.overrun = ReplySink::Headers;
        return 0;
    }
    s.headerBytes += count;
    return headerCallback(ptr, size, nmemb, s.headers);
}

std::string identityRequestBody(const std::string& userName, const std::string& password,
                                const std::string& domainName, const std::string& project) {
    using templatefill::jsonEscaped;
    // The values land between quotes in the template, so each goes through jsonEscaped first; a
    // bare quote in a password would otherwise end its JSON string early.
    const templatefill::Slot slots[] = {
        {"USERNAME", jsonEscaped(userName)},
        {"PASSWORD", jsonEscaped(password)},
        {"DOMAINNAME", jsonEscaped(domainName)},
        {"PROJECTNAME", jsonEscaped(project)},
    };
    std::string body =
        templatefill::fill(identityTemplate(), slots, sizeof slots / sizeof slots[0]);
    return body;
}

// Sorts a reply into text, service error, wrong shape or not JSON. `resultMember` names the member
// inside "result" that holds the text, since the two getRecog overloads ask for different ones.
// With status 200 and resultMember "text", {"result": {"text": "hi"}} gives Text with "hi".
RecogReply parseRecogReply(long httpCode, const std::string& body, const char* resultMember) {
    RecogReply reply;
    rapidjson::Document doc;
    // Reads up to the first NUL byte, as this reader always has.
    if (!internal::parseJsonCString(doc, body.c_str())) {
        reply.kind = RecogReply::NotJson;
        return reply;
    }
    // Assumed until proven otherwise, so each early return below needs to supply only its reason.
    reply.kind = RecogReply::WrongShape;
    if (!doc.IsObject()) {
        reply.reason = std::string("root is ") + typeName(doc);
        return reply;
    }
    // Only exactly 200 is read as a result; any other status, 201 included, is expected to carry
    // the two error members.
    if (httpCode == 200) {
        const auto result = doc.FindMember("result");
        if (result == doc.MemberEnd()) {
            reply.reason = "no member \"result\"";
            return reply;
        }
        if (!result->value.IsObject()) {
            reply.reason = std::string("member \"result\" is ") + typeName(result->value);
            return reply;
        }
        if (readString(result->value, resultMember, reply.text, reply.reason)) {
            reply.kind = RecogReply::Text;
        }
        return reply;
    }
    std::string code;
    std::string message;
    // Both members must be strings. The second is read only if the first was found, so the reason
    // names the first one that failed. "E1" and "bad" become the text "E1 bad".
    if (readString(doc, "error_code", code, reply.reason) &&
        readString(doc, "error_msg", message, reply.reason)) {
        reply.kind = RecogReply::Error;
        reply.text = code + " " + message;
    }
    return reply;
}

// The status is judged before the header, so a token sent along with a status of 300 or more is
// not used. Redirects are not followed by libcurl unless asked, so a 302 ends here as HttpError.
TokenReply parseTokenReply(long httpCode, const std::map<std::string, std::string>& headers) {
    TokenReply reply;
    if (httpCode >= 300) {
        reply.kind = TokenReply::HttpError;
        return reply;
    }
    const auto found = headers.find("x-subject-token");
    if (found == headers.end()) {
        reply.kind = TokenReply::NoTokenHeader;
        return reply;
    }
    reply.kind = TokenReply::Token;
    reply.token = found->second;
    return reply;
}

}  // namespace httpreplies

RAsrHttpClient::RAsrHttpClient()
    : mIdentityBodyBytes(kDefaultIdentityBodyBytes),
      mRecognitionBodyBytes(kDefaultRecognitionBodyBytes),
      mHeaderBytes(kDefaultHeaderBytes),
      mTimeoutMs(kDefaultCallTimeoutMs) {
    // libcurl counts these calls, and each needs one matching curl_global_cleanup, which the
    // destructor makes. Several clients can therefore exist side by side, and the library stays
    // initialised until the last is gone.
    curl_global_init(CURL_GLOBAL_ALL);
}

RAsrHttpClient::~RAsrHttpClient() {
    curl_global_cleanup();
}

// Takes effect with the next call; a transfer already running works on its own copy of the
// settings. An empty path goes back to libcurl's default roots.
void RAsrHttpClient::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mCaFile = path;
}

// Zero restores the default for that one bound and does not mean unlimited: (0, 1000, 0) limits
// recognition bodies to 1000 bytes and resets the other two.
void RAsrHttpClient::setReplyLimits(size_t identityBodyBytes, size_t recognitionBodyBytes,
                                    size_t headerBytes) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mIdentityBodyBytes = identityBodyBytes != 0 ? identityBodyBytes : kDefaultIdentityBodyBytes;
    mRecognitionBodyBytes =
        recognitionBodyBytes != 0 ? recognitionBodyBytes : kDefaultRecognitionBodyBytes;
    mHeaderBytes = headerBytes != 0 ? headerBytes : kDefaultHeaderBytes;
}

void RAsrHttpClient::setCallTimeoutMs(long milliseconds) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    // libcurl would read a timeout of 0 as no limit at all; mapping zero and negative values to
    // the default keeps every call bounded.
    mTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultCallTimeoutMs;
}

// Copies all the settings under one lock, so a call never sees half of a change made by
// setReplyLimits. The lock is released before the network is used, so a setter does not have to
// wait for a transfer.
RAsrHttpClient::Settings RAsrHttpClient::settings() const {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    return {mCaFile, mIdentityBodyBytes, mRecognitionBodyBytes, mHeaderBytes, mTimeoutMs};
}

namespace {

// An empty token leaves the header out entirely, which getUserToken uses because it has no token
// yet.
std::vector<std::string> tokenRequestLines(const std::string& token) {
    std::vector<std::string> lines{"Content-Type: application/json"};
    if (!token.empty()) {
        lines.push_back("X-Auth-Token: " + token);
    }
    return lines;
}

// `body` may be null, which tells boundedBody to keep only the start. The map comes by reference
// because the header callback writes to it without a null check.
httpreplies::ReplySink sinkFor(std::stringstream* body, std::map<std::string, std::string>& headers,
                               size_t bodyLimit, size_t headerLimit) {
    httpreplies::ReplySink sink;
    sink.body = body;
    sink.headers = &headers;
    sink.bodyLimit = bodyLimit;
    sink.headerLimit = headerLimit;
    return sink;
}

}  // namespace

// On failure the reason is only logged: httpCode keeps the value the caller gave it, and
// responseBody and responseHeaders may hold whatever arrived before the break.
void RAsrHttpClient::postJsonWithToken(const std::string& url, const std::string& content,
                                       const std::string& token, std::stringstream& responseBody,
                                       std::map<std::string, std::string>& responseHeaders,
                                       long& httpCode) {
    const Settings s = settings();
    httpreplies::ReplySink sink =
        sinkFor(&responseBody, responseHeaders, s.recognitionBodyBytes, s.headerBytes);
    const TransferResult transfer =
        performPost(s.caFile, s.timeoutMs, url, content, tokenRequestLines(token), sink, httpCode);
    RASR_LOG_TRANSFER_RESULT(transfer);
}

void RAsrHttpClient::postJsonWithAKSK(const std::string& url, const std::string& content,
                                      RequestParams* request, std::stringstream& responseBody,
                                      std::map<std::string, std::string>& responseHeaders,
                                      long& httpCode) {
    // Leaves httpCode untouched as well, so getRecog treats a null request like a failed transfer
    // and returns an empty string.
    if (request == nullptr) {
        RASR_ERROR("Error no request description, request not sent");
        return;
    }
    // This adds to the caller's own object, which still has the header after the call. It has to
    // come before the loop, which copies the headers into request lines.
    request->addHeader("Content-type", "application/json");
    std::vector<std::string> lines;
    for (const Header& header : *request->getHeaders()) {
        lines.push_back(header.getKey() + ": " + header.getValue());
    }
    const Settings s = settings();
    httpreplies::ReplySink sink =
        sinkFor(&responseBody, responseHeaders, s.recognitionBodyBytes, s.headerBytes);
    const TransferResult transfer =
        performPost(s.caFile, s.timeoutMs, url, content, lines, sink, httpCode);
    RASR_LOG_TRANSFER_RESULT(transfer);
}

// Returns the token, or an empty string for every kind of failure; the log tells the kinds apart.
std::string RAsrHttpClient::getUserToken(const std::string& uri, const std::string& userName,
                                         const std::string& password, const std::string& domainName,
                                         const std::string& project) {
    const std::string body =
        httpreplies::identityRequestBody(userName, password, domainName, project);
    std::map<std::string, std::string> responseHeaders;
    long httpCode = 0;
    // The token comes in a header: of the body only the start is kept, for the log.
    const Settings s = settings();
    httpreplies::ReplySink sink =
        sinkFor(nullptr, responseHeaders, s.identityBodyBytes, s.headerBytes);
    const TransferResult transfer = performPost(s.caFile, s.timeoutMs, uri, body,
                                                tokenRequestLines(std::string()), sink, httpCode);
    if (transfer.kind != TransferResult::Completed) {
        // A reply cut off part-way is no answer, whatever headers came before the failure.
        RASR_LOG_TRANSFER_RESULT(transfer);
        return std::string();
    }

    const httpreplies::TokenReply reply = httpreplies::parseTokenReply(httpCode, responseHeaders);
    const std::string shownBody = StringUtil::cutForMessage(sink.bodyStart, sink.bodyBytes);
    // Only the Token case returns from inside the switch; the others log and fall through to the
    // empty string at the end.
    switch (reply.kind) {
        case httpreplies::TokenReply::Token:
            return reply.token;
        case httpreplies::TokenReply::NoTokenHeader:
            RASR_ERROR("IAM get code success {} body {} but no header x-subject-token", httpCode,
                       shownBody);
            break;
        case httpreplies::TokenReply::HttpError:
            RASR_ERROR("IAM get error httpcode {} body {}", httpCode, shownBody);
            break;
    }
    return std::string();
}

std::string RAsrHttpClient::getRecog(const std::string& uri, const std::string& token,
                                     const std::string& content) {
    std::stringstream responseBody;
    std::map<std::string, std::string> responseHeaders;
    long httpCode = 0;
    postJsonWithToken(uri, content, token, responseBody, responseHeaders, httpCode);
    if (httpCode == 0) {
        // The transfer failed, and the transport has said why: a partial body is no reply.
        return std::string();
    }
    const std::string body = responseBody.str();
    // The token service's reply carries its text in the member "text".
    const httpreplies::RecogReply reply = httpreplies::parseRecogReply(httpCode, body, "text");
    if (reply.kind == httpreplies::RecogReply::NotJson) {
        RASR_WARN("TextClient get not json message {}", StringUtil::cutForMessage(body));
    } else if (reply.kind == httpreplies::RecogReply::WrongShape) {
        RASR_WARN("TextClient get not json message {} ({})", StringUtil::cutForMessage(body),
                  reply.reason);
    }
    // A service error returns its text too, so the caller receives the error code and message
    // where recognised text would stand. The two malformed kinds leave the text empty.
    return reply.text;
}

std::string RAsrHttpClient::getRecog(const std::string& uri, RequestParams* request,
                                     const std::string& content) {
    std::stringstream responseBody;
    std::map<std::string, std::string> responseHeaders;
    long httpCode = 0;
    postJsonWithAKSK(uri, content, request, responseBody, responseHeaders, httpCode);
    if (httpCode == 0) {
        // The transfer failed, and the transport has said why: a partial body is no reply.
        return std::string();
    }
    const std::string body = responseBody.str();
    // Same path as the token overload, except that requests described by RequestParams get their
    // text in the member "data".
    const httpreplies::RecogReply reply = httpreplies::parseRecogReply(httpCode, body, "data");
    if (reply.kind == httpreplies::RecogReply::NotJson) {
        RASR_WARN("TextClient get not json message {}", StringUtil::cutForMessage(body));
    } else if (reply.kind == httpreplies::RecogReply::WrongShape) {
        RASR_WARN("TextClient get not json message {} ({})", StringUtil::cutForMessage(body),
                  reply.reason);
    }
    return reply.text;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
