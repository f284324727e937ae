#include <vessik/speech/RAsrClient.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <websocketpp/error.hpp>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/WebSocketClient.h>
#include <vessik/speech/signer.h>

#include "common/JsonWrite.h"
#include "common/ProxySetting.h"
#include "common/ThreadStart.h"
#include "log/Log.h"
#include "protocol/ReplyEvents.h"
#include "protocol/StartPolicy.h"
#include "protocol/StreamModes.h"
#include "protocol/StreamObserver.h"
#include "protocol/WireTemplates.h"
#include "transport/ServiceUri.h"
#include "transport/TransportStatus.h"

#include "StreamPolicy.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

const char* const kEndCommand = "{\"command\": \"END\", \"cancel\": false}";
const char* const kDefault = "DEFAULT";

// A value the settings carry bare: one JSON number of the kind the service reads as an integer
// (an optional minus sign, then digits without a leading zero; no fraction or exponent, which
// the service refuses). Nothing else can follow it, so it cannot end the member early.
bool isInteger(const std::string& v) {
    const size_t sign = (!v.empty() && v[0] == '-') ? 1 : 0;
    if (v.size() == sign || (v[sign] == '0' && v.size() > sign + 1)) return false;
    for (size_t i = sign; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
    }
    return true;
}

// A refused value for the log: it is the application's own, but may be long or odd.
std::string shown(const std::string& v) {
    const size_t kShown = 64;
    std::string out = internal::jsonEscaped(v.substr(0, kShown));
    if (v.size() > kShown) out += "... (" + std::to_string(v.size()) + " bytes)";
    return out;
}

}  // namespace

RAsrClient::RAsrClient(const std::string& key)
    : mKey(key),
      mUse_AkSk(true),
      mStreamMode(_SHORT),
      mStart(new internal::StartPolicy),
      mMaxQueuedBytes(0) {
    RASR_INFO("Construct {}", mKey);
}

RAsrClient::~RAsrClient() {
    RASR_INFO("Destory {}", mKey);
    // The policy's own turns first: they use the transport.
    if (mPolicy) mPolicy->stopTurns();
    replaceTransport(nullptr);
}

bool RAsrClient::init(const std::string& ak, const std::string& sk, bool use_aksk,
                      const std::string& userToken, const std::string& projectId,
                      const std::string& serviceHost, STREAM_MODE streamMode) {
    mUse_AkSk = use_aksk;
    if (use_aksk) {
        if (ak.empty() || sk.empty()) {
            RASR_ERROR("{} Get ak sk failed", mKey);
            return false;
        }
        if (sk.find('\0') != std::string::npos) {
            // The signer takes the key as a C string: it would sign with the bytes before the
            // zero and every handshake would be refused, far from the cause.
            RASR_ERROR("{} Get ak sk failed: the secret key contains a zero byte", mKey);
            return false;
        }
        mAk = ak;
        mSk = sk;
    } else {
        mToken = userToken;
        if (mToken.empty()) {
            RASR_ERROR("{} Get token failed", mKey);
            return false;
        }
    }
    mStreamMode = streamMode;
    mProjectId = projectId;
    mServiceHost = serviceHost;
    mUri = mServiceHost + "/v1/" + mProjectId + "/rasr/" + internal::segmentOf(mStreamMode);
    RASR_INFO("{} Get uri success {}", mKey, mUri);
    return true;
}

bool RAsrClient::setConfig(const std::string& audioFormat, const std::string& property,
                           const std::string& addPunc, const std::string& vadHead,
                           const std::string& vadTail, const std::string& maxSeconds,
                           const std::string& interimResults) {
    const std::pair<const char*, const std::string*> bare[] = {
        {"vadHead", &vadHead}, {"vadTail", &vadTail}, {"maxSeconds", &maxSeconds}};
    for (const auto& b : bare) {
        if (*b.second != kDefault && !isInteger(*b.second)) {
            // Inserted bare, anything else could end the number and add members to START.
            RASR_ERROR(
                "Client {} refused the settings: {} must be DEFAULT or an integer, not "
                "\"{}\"; the previous settings stay",
                mKey, b.first, shown(*b.second));
            return false;
        }
    }
    auto orDefault = [](const std::string& v, const char* def) {
        return v == kDefault ? std::string(def) : v;
    };
    mConfig = internal::settingsText(audioFormat, property, orDefault(addPunc, "no"),
                                     orDefault(vadHead, "10000"), orDefault(vadTail, "500"),
                                     orDefault(maxSeconds, "30"), orDefault(interimResults, "no"));
    mAudioFormat = audioFormat;
    RASR_INFO("Client start config {}", mConfig);
    return true;
}

void RAsrClient::setMessageHandler(CallBackFunction func) {
    RASR_INFO("{} Update message handler {}", mKey, mUri);
    mMessageHandler = std::move(func);
}

void RAsrClient::setRuntime(std::shared_ptr<RAsrRuntime> runtime) {
    mRuntime = std::move(runtime);
}

void RAsrClient::setCaFile(const std::string& path) {
    mCaFile = path;
}

bool RAsrClient::setProxy(const std::string& url) {
    internal::ProxySetting parsed;
    std::string error;
    if (!internal::parseProxyUrl(url, parsed, error)) {
        RASR_ERROR("Client {} proxy setting refused: {}", mKey, error);
        return false;
    }
    mProxy = url;
    RASR_INFO("Client {} connects through {}", mKey, parsed.address());
    return true;
}

bool RAsrClient::setContinuity(const ContinuityOptions& options) {
    if (const char* problem = continuityOptionsProblem(options)) {
        RASR_ERROR("Client {} keeps its continuity setting: {}", mKey, problem);
        return false;
    }
    mContinuityOptions.reset(new ContinuityOptions(options));
    // Its turns first: they use the transport.
    if (mPolicy) mPolicy->stopTurns();
    mPolicy.reset();
    return true;
}

ContinuityStats RAsrClient::getContinuityStats() {
    if (!mPolicy) return ContinuityStats();
    return mPolicy->stats();
}

void RAsrClient::setCredentialsProvider(CredentialsProvider provider) {
    mCredentials = std::move(provider);
}

std::string RAsrClient::getClientKey() {
    return mKey;
}

std::unique_lock<std::recursive_mutex> RAsrClient::policyTurn() {
    if (!mPolicy) return std::unique_lock<std::recursive_mutex>();
    return std::unique_lock<std::recursive_mutex>(mPolicy->mutex());
}

bool RAsrClient::start() {
    const auto policy = policyTurn();
    RASR_INFO("Client {} begin to build connection by token {}", mKey, mUri);
    try {
        return newTransport() && launched(mClient->start(mUri, mToken));
    } catch (const internal::ThreadRefused&) {
        return threadRefused();
    }
}

bool RAsrClient::startAKSK() {
    const auto policy = policyTurn();
    RASR_INFO("Client {} begin to build connection by AKSK {}", mKey, mUri);
    try {
        return newTransport() && launched(launchSigned());
    } catch (const internal::ThreadRefused&) {
        return threadRefused();
    }
}

// False, with nothing launched, while there are no settings to start a recognition with.
bool RAsrClient::newTransport() {
    if (!internal::StartPolicy::canLaunch(mConfig)) {
        RASR_ERROR("Client {} has no recognition settings: call setConfig before start", mKey);
        return false;
    }
    // A transport still held is finished first, as a rebuild does: its thread is joined before
    // the new one exists, so the events of two connections never overlap.
    replaceTransport(nullptr);
    replaceTransport(new WebSocketClient(mKey));
    mStart->newConnection();
    mClient->setCaFile(mCaFile);
    mClient->setProxy(mProxy);
    mClient->setRuntime(mRuntime);
    if (mMaxQueuedBytes > 0) mClient->set_max_queued_bytes(mMaxQueuedBytes);
    prepareConnection();
    mClient->setMessageHandler(internal::stampedHandler(mMessageHandler, streamOrigin()));
    return true;
}

void RAsrClient::prepareConnection() {
    std::unique_ptr<Credentials> fetched;
    if (mPolicy) fetched = mPolicy->takePrefetched();
    if (!fetched && mCredentials) fetched.reset(new Credentials(mCredentials()));
    if (fetched) {
        const Credentials& c = *fetched;
        if (c.useAkSk && !c.accessKey.empty() && !c.secretKey.empty()) {
            mUse_AkSk = true;
            mAk = c.accessKey;
            mSk = c.secretKey;
        } else if (!c.useAkSk && !c.token.empty()) {
            mUse_AkSk = false;
            mToken = c.token;
        } else {
            RASR_WARN("Client {} got no credentials from its provider; keeps the previous ones",
                      mKey);
        }
    }
    if (!mContinuityOptions) return;
    if (!mPolicy) startPolicy();
    mPolicy->prepare(*mClient, *mContinuityOptions);
}

// The policy drives this client's transport through the client's own steps: START as the client
// sends it, the client's rebuild, and the swap under the transport's lock.
void RAsrClient::startPolicy() {
    internal::StreamSide side{mKey,
                              *mStart,
                              mMessageHandler,
                              mCredentials,
                              mRuntime,
                              [this] { return mClient.get(); },
                              [this] { SendConfig(); },
                              [this] { reconnect(); },
                              [this] {
                                  std::lock_guard<std::mutex> swap(mTransportMutex);
                                  return std::move(mClient);
                              }};
    mPolicy.reset(new internal::StreamPolicy(std::move(side), *mContinuityOptions, mAudioFormat));
}

// The policy knows where each recognition began in what it holds; without it, START marks the
// bytes written so far.
std::function<std::optional<int64_t>()> RAsrClient::streamOrigin() const {
    if (mPolicy) return mPolicy->streamOrigin();
    std::shared_ptr<const std::atomic<int64_t>> origin = mStart->origin();
    const int64_t bytesPerSecond = internal::audioRateOf(mAudioFormat).bytesPerSecond;
    return [origin, bytesPerSecond]() -> std::optional<int64_t> {
        const int64_t bytes = origin->load();
        if (bytes < 0) return std::nullopt;
        return bytes * 1000 / bytesPerSecond;
    };
}

bool RAsrClient::launched(bool ok) {
    if (!ok) {
        RASR_ERROR("Client {} build connection failed {}", mKey, mUri);
    }
    return ok;
}

// The system refused a thread the launch needed (logged where it was refused). The transport,
// whose loop never ran, goes: one left waiting to open would never change its status, and
// nothing would rebuild it. Under the policy the attempt counts as one that never opened.
bool RAsrClient::threadRefused() {
    replaceTransport(nullptr);
    launched(false);
    if (mPolicy) mPolicy->backOffRefused();
    return false;
}

// The handshake signed with the keys. The transport reads the URI with the same function: the
// Host header signed here, with the port only when it is not the scheme's default, is the one it
// sends.
bool RAsrClient::launchSigned() {
    const internal::ServiceUri target = internal::parseServiceUri(mUri);
    if (!target.valid) {
        return false;
    }
    Signer signer(mAk, mSk);
    RequestParams request("GET", target.hostHeader, target.path, target.query, "");
    signer.createSignature(&request);
    return mClient->startAKSK(mUri, &request, "");
}

void RAsrClient::SendConfig() {
    if (!mStart->startDue(mClient->get_status())) {
        return;
    }
    RASR_INFO("Client {} send start command to open the session", mKey);
    mClient->writeText(internal::startCommand(mConfig));
    RASR_INFO("Client {} send start command success {}", mKey, mUri);
    mStart->startSent();
    mStart->recognitionBegins();
}

void RAsrClient::send_end() {
    // First: the policy's transport may be between two connections (it looks under its lock).
    if (mPolicy) {
        mPolicy->endHeld();
        return;
    }
    if (!mClient) {
        RASR_ERROR("Client {} has no connection to send end on; call start first", mKey);
        return;
    }
    mClient->writeText(kEndCommand);
    RASR_INFO("{} Send end command", mKey);
}

void RAsrClient::writeAudio(unsigned char* data, int len) {
    if (len < 0 || data == nullptr) {
        RASR_ERROR("Error write audio size {}", len);
        return;
    }
    writeAudio(static_cast<const void*>(data), static_cast<size_t>(len));
}

void RAsrClient::writeAudio(const std::string& msg) {
    writeAudio(static_cast<const void*>(msg.data()), msg.size());
}

void RAsrClient::writeAudio(const void* payload, size_t len) {
    // First: the policy's transport may be between two connections (it looks under its lock).
    if (mPolicy) {
        mPolicy->continuousWrite(payload, len);
        return;
    }
    if (!mClient) {
        // Connecting is the application's decision: audio alone never opens a connection.
        RASR_ERROR("Client {} has no connection to write audio on; call start first", mKey);
        return;
    }
    try {
        if (mClient->isOk()) {
            SendConfig();
            mStart->wrote(len);
            // An empty piece is how an application opens the recognition without audio at hand;
            // an empty message would tell the service nothing.
            if (len > 0 && mClient->write(payload, len)) {
                RASR_INFO("Client {} Write {}", mKey, len);
                internal::reportAudioSent(mKey, len);
            }
            return;
        }
        mStart->wrote(len);
        RASR_ERROR("Client {} at status {} (not connection), restart it", mKey,
                   mClient->get_status());
    } catch (const std::exception& e) {
        RASR_ERROR("Client {} get Exception {}", mKey, e.what());
    } catch (const websocketpp::lib::error_code& e) {
        RASR_ERROR("Client {} get websocketpp {}", mKey, e.message());
    } catch (...) {
        RASR_ERROR("Client {} get other exception ", mKey);
    }
    RASR_INFO("{} Client reconnecting...", mKey);
    reconnect();
}

bool RAsrClient::reconnect() {
    const int status = internal::actionableStatus(mClient.get());
    if (status == RAsrEvent::TYPE_CONNECTION_PRECONNECT ||
        status == RAsrEvent::TYPE_CONNECTION_OPEN || status == RAsrEvent::TYPE_SENTENCESTART) {
        RASR_INFO("reconnect: Client {} is connecting, not to reconnect", mKey);
        return true;
    }
    if (status == RAsrEvent::TYPE_SENTENCEEND) {
        if (!mStart->reopen(mClient->get_start_count())) {
            RASR_INFO("reconnect: Client {} waits for the server to open the new session", mKey);
            return true;
        }
        RASR_INFO("reconnect: Client {} is still alive, no need to build a new session", mKey);
        SendConfig();
        return true;
    }
    RASR_INFO("reconnect: Client {} may went wrong, need to destroy it and build a new session",
              mKey);
    replaceTransport(nullptr);
    if (!init(mAk, mSk, mUse_AkSk, mToken, mProjectId, mServiceHost, mStreamMode)) {
        RASR_ERROR("{} Init client failed", mKey);
        return false;
    }
    const bool started = mUse_AkSk ? startAKSK() : start();
    if (!started) {
        RASR_ERROR("{} start client failed", mKey);
        return false;
    }
    RASR_INFO("reconnect: Client {} rebuilt, and reconnect client success ", mKey);
    return true;
}

void RAsrClient::cancel() {
    RASR_INFO("{} Cancel", mKey);
    // A swap holds the lock for a moment, another cancel for its bound. A cancel from the
    // callback while another thread's cancel waits for that very callback would wait forever:
    // it gives up instead, the other one doing the work.
    // (Polled: ThreadSanitizer does not follow the timed lock of std::timed_mutex.)
    std::unique_lock<std::mutex> lock(mTransportMutex, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            RASR_WARN("{} Cancel left to the cancel already under way", mKey);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A cancelled stream is not rebuilt or fed by the policy's own turns.
    if (mPolicy) mPolicy->stopStreaming();
    if (mClient) mClient->cancel();
}

void RAsrClient::replaceTransport(WebSocketClient* next) {
    std::unique_ptr<WebSocketClient> old;
    {
        std::lock_guard<std::mutex> lock(mTransportMutex);
        old = std::move(mClient);
        mClient.reset(next);
    }
}

size_t RAsrClient::getQueuedBytes() {
    const auto policy = policyTurn();
    return mClient ? mClient->get_queued_bytes() : 0;
}

void RAsrClient::setMaxQueuedBytes(size_t bytes) {
    mMaxQueuedBytes = bytes;
}

void RAsrClient::close() {
    RASR_INFO("{} Send close command", mKey);
    // First: it also ends the policy's own turns, after which the transport stays as it is.
    if (mPolicy) mPolicy->finishHeld();
    if (!mClient) {
        RASR_ERROR("Client {} has no connection to close", mKey);
        return;
    }
    mClient->close();
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
