#include <vessik/speech/TokenSource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include <vessik/speech/RAsrHttpClient.h>

#include "continuity/TokenLifetime.h"
#include "http/HttpReplies.h"
#include "log/Log.h"
#include "protocol/WireTemplates.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

// A token fetch is one small POST: a call that is still going after this long is not going to
// bring a token in time for the handshake waiting on it, and it holds that stream's rebuild.
constexpr long kDefaultFetchTimeoutMs = 30000;

// The most a token whose reply's expiry cannot be read is used before it is fetched again: long
// enough not to burden the identity service, short enough that an expired one is not kept long.
constexpr int64_t kUnreadableLifetimeSeconds = 300;

}  // namespace

struct TokenSource::Impl {
    using Clock = std::chrono::steady_clock;

    Impl() { http.setCallTimeoutMs(kDefaultFetchTimeoutMs); }

    std::string uri, user, password, domain, project;
    RAsrHttpClient http;
    std::mutex mutex;  // one fetch at a time; guards everything below
    int fallbackSeconds = 3600;
    std::string cached;
    Clock::time_point refreshAt{}, expiresAt{};
    // Failed fetches in a row, and when the next may go: an identity service that fails is not
    // asked again on every call.
    int failures = 0;
    Clock::time_point retryAt{};
    bool toldUnreadable = false;  // an unreadable expiry is logged once per source

    std::string token();
    bool fetch(Clock::time_point now);
    int64_t lifetimeOf(const internal::TokenLife& life);
    void failed(Clock::time_point now);
};

// The identity request as getUserToken sends it, keeping the reply's body for its lifetime.
bool TokenSource::Impl::fetch(Clock::time_point now) {
    std::stringstream body;
    std::map<std::string, std::string> headers;
    long code = 0;
    http.postJsonWithToken(uri, internal::identityRequestBody(user, password, domain, project), "",
                           body, headers, code);
    const internal::TokenReply reply = internal::parseTokenReply(code, headers);
    // No status: the transfer failed (the HTTP client logged why), and a token header that came
    // before the failure belongs to a reply that was cut off.
    if (code == 0 || reply.kind != internal::TokenReply::Token) {
        RASR_ERROR("TokenSource got no token for user {} (HTTP status {})", user, code);
        return false;
    }
    const int64_t wallNow = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const internal::TokenLife life = internal::tokenLife(body.str(), wallNow);
    if (life.kind == internal::TokenLife::Expired) {
        RASR_ERROR("TokenSource got a token for user {} that the service says has expired", user);
        return false;
    }
    const int64_t lifetime = lifetimeOf(life);
    cached = reply.token;
    expiresAt = now + std::chrono::seconds(lifetime);
    // Half: a token handed out just before the refresh still has half its life for the handshake
    // it is for, even when that waits on a slow network or a busy service.
    refreshAt = now + std::chrono::milliseconds(lifetime * 500);
    RASR_INFO("TokenSource got a token for user {}, valid {} s", user, lifetime);
    return true;
}

// The fallback is for a reply that gives no expiry; one that gives an unreadable one is not
// taken to last that long.
int64_t TokenSource::Impl::lifetimeOf(const internal::TokenLife& life) {
    if (life.kind == internal::TokenLife::Valid) return life.seconds;
    const int64_t fallback = std::min<int64_t>(fallbackSeconds, internal::kMaxTokenLifetimeSeconds);
    if (life.kind != internal::TokenLife::Unreadable) return fallback;
    if (!toldUnreadable) {
        toldUnreadable = true;
        RASR_WARN(
            "TokenSource cannot read the expiry of the token for user {}: it is used for "
            "at most {} s",
            user, std::min(fallback, kUnreadableLifetimeSeconds));
    }
    return std::min(fallback, kUnreadableLifetimeSeconds);
}

// One second after the first failure, doubling up to a minute.
void TokenSource::Impl::failed(Clock::time_point now) {
    const int64_t wait = std::min<int64_t>(60, int64_t(1) << std::min(failures, 6));
    ++failures;
    retryAt = now + std::chrono::seconds(wait);
}

std::string TokenSource::Impl::token() {
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    if (!cached.empty() && now < refreshAt) return cached;
    if (failures == 0 || now >= retryAt) {
        if (fetch(now)) {
            failures = 0;
            return cached;
        }
        failed(now);
    }
    if (!cached.empty() && now < expiresAt) return cached;
    cached.clear();
    return cached;
}

TokenSource::TokenSource(const std::string& tokenUri, const std::string& userName,
                         const std::string& password, const std::string& domainName,
                         const std::string& project)
    : mImpl(std::make_shared<Impl>()) {
    mImpl->uri = tokenUri;
    mImpl->user = userName;
    mImpl->password = password;
    mImpl->domain = domainName;
    mImpl->project = project;
}

TokenSource::~TokenSource() = default;

void TokenSource::setCaFile(const std::string& path) {
    mImpl->http.setCaFile(path);
}

void TokenSource::setFetchTimeoutMs(long milliseconds) {
    mImpl->http.setCallTimeoutMs(milliseconds > 0 ? milliseconds : kDefaultFetchTimeoutMs);
}

void TokenSource::setFallbackLifetimeSeconds(int seconds) {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->fallbackSeconds = seconds > 0 ? seconds : 3600;
}

std::string TokenSource::token() {
    return mImpl->token();
}

void TokenSource::invalidate() {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->cached.clear();
}

CredentialsProvider TokenSource::provider() {
    std::shared_ptr<Impl> impl = mImpl;
    return [impl]() {
        Credentials c;
        c.token = impl->token();
        return c;
    };
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
