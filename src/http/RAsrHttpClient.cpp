#include <vessik/speech/RAsrHttpClient.h>

#include <curl/curl.h>

#include <utility>
#include <vector>

#include <vessik/speech/StringUtil.h>

#include "common/ProxySetting.h"
#include "common/SecretMask.h"
#include "http/CurlTransfer.h"
#include "http/HttpReplies.h"
#include "log/Log.h"
#include "protocol/WireTemplates.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

// Default bounds of a call; the class comment and the setters state them to the application.
constexpr size_t kDefaultIdentityBodyBytes = size_t(4) << 20;
constexpr size_t kDefaultRecognitionBodyBytes = size_t(16) << 20;
constexpr size_t kDefaultHeaderBytes = size_t(128) << 10;
constexpr long kDefaultCallTimeoutMs = 10L * 60 * 1000;

std::vector<std::string> tokenRequestLines(const std::string& token) {
    std::vector<std::string> lines{"Content-Type: application/json"};
    if (!token.empty()) {
        lines.push_back("X-Auth-Token: " + token);
    }
    return lines;
}

// The stored setting was checked when it was set.
internal::ProxySetting proxyOf(const std::string& url) {
    internal::ProxySetting proxy;
    std::string unused;
    internal::parseProxyUrl(url, proxy, unused);
    return proxy;
}

// The outputs of one transfer, as the transport operations fill them.
struct Reply {
    std::stringstream body;
    std::map<std::string, std::string> headers;
    long httpCode = 0;
};

// The one-shot recognition both overloads make: `post` runs the transfer into a Reply, and after
// status 200 the transcript is result.`resultMember`. Logs as the operation at `site`.
template <typename Post>
std::string recognise(const Post& post, const char* resultMember, const internal::LogSite& site,
                      const std::vector<std::string>& secrets = {}) {
    Reply r;
    post(r);
    if (r.httpCode == 0) {
        // The transfer failed, and the transport has said why: a partial body is no reply.
        return std::string();
    }
    const std::string body = r.body.str();
    const internal::RecogReply reply = internal::parseRecogReply(r.httpCode, body, resultMember);
    const auto warn = spdlog::level::warn;
    // A reply may echo the token: masked before the log's cut could split it.
    const std::string shown = StringUtil::cutForMessage(internal::maskSecrets(body, secrets));
    if (reply.kind == internal::RecogReply::NotJson) {
        internal::logLine(warn, site, "TextClient get not json message {}", shown);
    } else if (reply.kind == internal::RecogReply::WrongShape) {
        internal::logLine(warn, site, "TextClient get not json message {} ({})", shown,
                          reply.reason);
    }
    return reply.text;
}

}  // namespace

RAsrHttpClient::RAsrHttpClient()
    : mIdentityBodyBytes(kDefaultIdentityBodyBytes),
      mRecognitionBodyBytes(kDefaultRecognitionBodyBytes),
      mHeaderBytes(kDefaultHeaderBytes),
      mTimeoutMs(kDefaultCallTimeoutMs) {
    curl_global_init(CURL_GLOBAL_ALL);
}

RAsrHttpClient::~RAsrHttpClient() {
    curl_global_cleanup();
}

void RAsrHttpClient::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mCaFile = path;
}

bool RAsrHttpClient::setProxy(const std::string& url) {
    internal::ProxySetting parsed;
    std::string error;
    if (!internal::parseProxyUrl(url, parsed, error)) {
        RASR_ERROR("RAsrHttpClient proxy setting refused: {}", error);
        return false;
    }
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mProxy = url;
    return true;
}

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
    mTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultCallTimeoutMs;
}

RAsrHttpClient::Settings RAsrHttpClient::settings() const {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    return {mCaFile, mIdentityBodyBytes, mRecognitionBodyBytes, mHeaderBytes, mTimeoutMs, mProxy};
}

void RAsrHttpClient::postJsonWithToken(const std::string& url, const std::string& content,
                                       const std::string& token, std::stringstream& responseBody,
                                       std::map<std::string, std::string>& responseHeaders,
                                       long& httpCode) {
    const Settings s = settings();
    internal::ReplySink sink = internal::makeReplySink(&responseBody, responseHeaders,
                                                       s.recognitionBodyBytes, s.headerBytes);
    const internal::TransferResult transfer =
        internal::performPost({s.caFile, s.timeoutMs, proxyOf(s.proxy)}, url, content,
                              tokenRequestLines(token), sink, httpCode);
    internal::logTransferFailure(transfer, RASR_LOG_SITE);
}

void RAsrHttpClient::postJsonWithAKSK(const std::string& url, const std::string& content,
                                      RequestParams* request, std::stringstream& responseBody,
                                      std::map<std::string, std::string>& responseHeaders,
                                      long& httpCode) {
    if (request == nullptr) {
        RASR_ERROR("Error no request description, request not sent");
        return;
    }
    request->addHeader("Content-type", "application/json");
    std::vector<std::string> lines;
    for (const Header& header : *request->getHeaders()) {
        lines.push_back(header.getKey() + ": " + header.getValue());
    }
    const Settings s = settings();
    internal::ReplySink sink = internal::makeReplySink(&responseBody, responseHeaders,
                                                       s.recognitionBodyBytes, s.headerBytes);
    const internal::TransferResult transfer = internal::performPost(
        {s.caFile, s.timeoutMs, proxyOf(s.proxy)}, url, content, lines, sink, httpCode);
    internal::logTransferFailure(transfer, RASR_LOG_SITE);
}

std::string RAsrHttpClient::getUserToken(const std::string& uri, const std::string& userName,
                                         const std::string& password, const std::string& domainName,
                                         const std::string& project) {
    const std::string body = internal::identityRequestBody(userName, password, domainName, project);
    std::map<std::string, std::string> responseHeaders;
    long httpCode = 0;
    // The token comes in a header: of the body only the start is kept, for the log.
    const Settings s = settings();
    internal::ReplySink sink =
        internal::makeReplySink(nullptr, responseHeaders, s.identityBodyBytes, s.headerBytes);
    const internal::TransferResult transfer =
        internal::performPost({s.caFile, s.timeoutMs, proxyOf(s.proxy)}, uri, body,
                              tokenRequestLines(std::string()), sink, httpCode);
    if (transfer.kind != internal::TransferResult::Completed) {
        // A reply cut off part-way is no answer, whatever headers came before the failure.
        internal::logTransferFailure(transfer, RASR_LOG_SITE);
        return std::string();
    }

    const internal::TokenReply reply = internal::parseTokenReply(httpCode, responseHeaders);
    // Only the body's start was kept: a password echoed across its end is masked there too.
    const bool cut = sink.bodyBytes > sink.bodyStart.size();
    const std::string masked = internal::maskSecrets(sink.bodyStart, {password}, cut);
    const std::string shownBody =
        cut ? StringUtil::cutForMessage(masked, sink.bodyBytes) : StringUtil::cutForMessage(masked);
    switch (reply.kind) {
        case internal::TokenReply::Token:
            return reply.token;
        case internal::TokenReply::NoTokenHeader:
            RASR_ERROR("IAM get code success {} body {} but no header x-subject-token", httpCode,
                       shownBody);
            break;
        case internal::TokenReply::HttpError:
            RASR_ERROR("IAM get error httpcode {} body {}", httpCode, shownBody);
            break;
    }
    return std::string();
}

std::string RAsrHttpClient::getRecog(const std::string& uri, const std::string& token,
                                     const std::string& content) {
    return recognise(
        [&](Reply& r) { postJsonWithToken(uri, content, token, r.body, r.headers, r.httpCode); },
        "text", RASR_LOG_SITE, {token});
}

std::string RAsrHttpClient::getRecog(const std::string& uri, RequestParams* request,
                                     const std::string& content) {
    return recognise(
        [&](Reply& r) { postJsonWithAKSK(uri, content, request, r.body, r.headers, r.httpCode); },
        "data", RASR_LOG_SITE);
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
