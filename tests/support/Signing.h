#pragma once
// Signed request headers built with the library's Signer, as the client would send them.

#include <ctime>
#include <string>

#include <vessik/speech/RequestParams.h>
#include <vessik/speech/signer.h>
#include <vessik/speech/utils.h>

#include "support/WsTestClient.h"

namespace rasr_test {

struct SignOptions {
    std::string method = "GET";
    std::string host;  // "127.0.0.1:PORT"
    std::string path;
    std::string query;
    std::string body;
    std::string ak, sk;
    std::string date;  // empty: now
    Headers extra;     // signed along
};

// Every header of the signed request; `withHost` false leaves Host out (websocketpp writes its
// own, as the streaming client relies on).
inline Headers signedHeaders(const SignOptions& o, bool withHost) {
    RequestParams req(o.method, o.host, o.path, o.query, o.body);
    for (const auto& h : o.extra) req.addHeader(h.first, h.second);
    if (!o.date.empty()) req.addHeader("X-Sdk-Date", o.date);
    Signer signer(o.ak, o.sk);
    signer.createSignature(&req);
    Headers out;
    for (const auto& h : *req.getHeaders()) {
        if (!withHost && h.getKey() == "Host") continue;
        out.emplace_back(h.getKey(), h.getValue());
    }
    return out;
}

inline std::string sdkDate(long offsetSeconds) {
    time_t t = time(nullptr) + offsetSeconds;
    return toISO8601Time(t);
}

}  // namespace rasr_test
