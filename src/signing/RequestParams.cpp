/*
 * Gathers the parts of a request to be signed and its set of headers. The signer calls initHeaders
 * first, which completes the set and hands back the time stamp that the string to sign must
 * repeat.
 */
#include <vessik/speech/RequestParams.h>

#include <ctime>

#include <vessik/speech/constants.h>

RequestParams::RequestParams(std::string method, std::string host, std::string uri,
                             std::string queryParams)
    : mMethod(std::move(method)),
      mHost(std::move(host)),
      mUri(std::move(uri)),
      mQueryParams(std::move(queryParams)) {}

RequestParams::RequestParams(std::string method, std::string host, std::string uri,
                             std::string queryParams, std::string payload)
    : mMethod(std::move(method)),
      mHost(std::move(host)),
      mUri(std::move(uri)),
      mQueryParams(std::move(queryParams)),
      mPayload(std::move(payload)) {}

RequestParams::~RequestParams() = default;

void RequestParams::addHeader(Header& header) {
    // Inserting leaves an equivalent element in place, so the header added first stays.
    mHeaders.insert(header);
}

void RequestParams::addHeader(std::string key, std::string value) {
    mHeaders.insert(Header(key, value));
}

std::string RequestParams::initHeaders() {
    if (mHeaders.find(Header(defaults::host)) == mHeaders.end()) {
        mHeaders.insert(Header(defaults::host, mHost));
    }
    // A stamp already present, set by the caller or by an earlier call, is returned instead of a
    // new one, so header and signature agree.
    auto date = mHeaders.find(Header(defaults::dateFormat));
    if (date != mHeaders.end()) {
        return date->getValue();
    }
    time_t now = time(nullptr);
    std::string stamp = toISO8601Time(now);
    mHeaders.insert(Header(defaults::dateFormat, stamp));
    return stamp;
}
