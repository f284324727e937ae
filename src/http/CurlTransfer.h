#pragma once

// Internal: one HTTP POST through libcurl's easy interface, the way every RAsrHttpClient call makes
// it: the handle's options (certificate verification left on, protocols, time bounds), the header
// list, the transfer, and what to say when it ends short of a reply. The reply goes to a
// ReplySink, whose bounds end a transfer that would take too much.

#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/ProxySetting.h"
#include "http/HttpReplies.h"
#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// What a transfer may use beyond its request: the trusted roots, the call's time limit and the
/// proxy.
struct TransferOptions {
    std::string caFile;  ///< a PEM file of CA certificates; empty for libcurl's default bundle
    long timeoutMs = 0;  ///< the whole call, connecting included
    ProxySetting proxy;  ///< disabled: direct, whatever the environment says
};

/// How a transfer ended. `detail` says which bound was hit, or what libcurl said beyond its
/// code's text.
struct TransferResult {
    enum Kind { Completed, InitFailed, LineBreak, ListFailed, PerformFailed };
    Kind kind = Completed;
    CURLcode code = CURLE_OK;
    std::string detail;
};

/// Runs one POST of `content` to `url` with the given header lines ("Name: value", without line
/// ends); the reply goes to `sink`. `httpCode` is written only when the transfer completed. A
/// header line that holds CR or LF is refused before anything is sent.
TransferResult performPost(const TransferOptions& options, const std::string& url,
                           const std::string& content, const std::vector<std::string>& lines,
                           ReplySink& sink, long& httpCode);

/// Logs a transfer that ended short of a reply as one error line of the operation at `site`;
/// logs nothing for a completed one. A header line may hold a token or a signature, so the
/// line-break refusal names none of it.
void logTransferFailure(const TransferResult& transfer, const LogSite& site);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
