#include "http/CurlTransfer.h"

#include <chrono>
#include <memory>

#include <vessik/speech/StringUtil.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Time bounds of every transfer; RAsrHttpClient's class comment states them to the application.
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kLowSpeedLimitBytesPerSecond = 1;
constexpr long kLowSpeedTimeSeconds = 30;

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
    list.release();
    list.reset(grown);
    return true;
}

// A header line break would let a value smuggle further headers into the request.
bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string performFailureText(const TransferResult& transfer) {
    std::string text = curl_easy_strerror(transfer.code);
    if (!transfer.detail.empty()) {
        text += " (" + transfer.detail + ")";
    }
    return text;
}

// Why a transfer failed, as far as the client can tell beyond libcurl's result code.
std::string failureDetail(CURLcode code, const ReplySink& sink, const char* errorText,
                          long timeoutMs, std::chrono::steady_clock::duration elapsed) {
    if (sink.overrun == ReplySink::Body) {
        return "reply body over the limit of " + std::to_string(sink.bodyLimit) + " bytes";
    }
    if (sink.overrun == ReplySink::Headers) {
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
    if (code == CURLE_OPERATION_TIMEDOUT &&
        elapsed + slack >= std::chrono::milliseconds(timeoutMs)) {
        return "the call's time limit of " + std::to_string(timeoutMs) + " ms passed" +
               (said.empty() ? std::string() : ": " + said);
    }
    return said;
}

// libcurl would take a proxy from the environment (http_proxy, https_proxy, all_proxy, and
// no_proxy for exceptions) unless told otherwise; the library's transfers use the application's
// setting alone, like its streaming connections. An empty proxy turns the lookup off, an empty
// exception list keeps no_proxy from bypassing an explicit proxy. Every transfer tunnels, as the
// WebSocket does, and the proxy's own CONNECT reply stays out of the reply headers.
void setProxyOptions(CURL* curl, const ProxySetting& proxy) {
    const std::string address = proxy.enabled ? proxy.address() : std::string();
    curl_easy_setopt(curl, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (!proxy.enabled) return;
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy.hasCredentials()) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
}

// The handle's options: where the reply goes, what is sent, and the bounds of the transfer.
void setOptions(CURL* curl, const TransferOptions& options, const std::string& url,
                const std::string& content, ReplySink& sink, char* errorText) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &boundedBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &boundedHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    // Verification of peer and host stays at libcurl's default (on); only the roots may change.
    // With a CA file of its own the client trusts that file alone, not the system's directory.
    if (!options.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    setProxyOptions(curl, options.proxy);
}

}  // namespace

TransferResult performPost(const TransferOptions& options, const std::string& url,
                           const std::string& content, const std::vector<std::string>& lines,
                           ReplySink& sink, long& httpCode) {
    // The handle is declared after the list so that it is released first.
    HeaderList list;
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        return {TransferResult::InitFailed, CURLE_OK, std::string()};
    }
    CURL* curl = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    setOptions(curl, options, url, content, sink, errorText);

    for (const std::string& line : lines) {
        if (hasLineBreak(line)) {
            return {TransferResult::LineBreak, CURLE_OK, std::string()};
        }
        if (!appendLine(list, line)) {
            return {TransferResult::ListFailed, CURLE_OK, std::string()};
        }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

    const auto started = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        return {TransferResult::PerformFailed, result,
                failureDetail(result, sink, errorText, options.timeoutMs,
                              std::chrono::steady_clock::now() - started)};
    }
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
        httpCode = code;
    }
    return {};
}

void logTransferFailure(const TransferResult& transfer, const LogSite& site) {
    const auto err = spdlog::level::err;
    switch (transfer.kind) {
        case TransferResult::Completed:
            break;
        case TransferResult::InitFailed:
            logLine(err, site, "Error when curl_easy_init");
            break;
        case TransferResult::LineBreak:
            logLine(err, site, "Error header line with a line break, request not sent");
            break;
        case TransferResult::ListFailed:
            logLine(err, site, "Error when curl_slist_append");
            break;
        case TransferResult::PerformFailed:
            logLine(err, site, "Error when curl_easy_perform {}", performFailureText(transfer));
            break;
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
