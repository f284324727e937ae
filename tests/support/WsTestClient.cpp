/*
 * Runs one TLS WebSocket connection on a background thread and gives tests a blocking interface to
 * it. WsTestClient forwards to Impl, whose websocketpp handlers run on that thread, store state,
 * messages and close details under one mutex and signal one condition variable. The waiting calls
 * sleep on that variable until their condition holds or time runs out. connect comes first: it
 * creates the handle that the sends and close use, and starts the thread. curlPost stands apart, a
 * single blocking request that shares nothing with the socket client.
 */
#include "support/WsTestClient.h"

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "transport/WebsocketppStatics.h"

namespace rasr_test {

class WsTestClient::Impl {
  public:
    using Client = websocketpp::client<websocketpp::config::asio_tls_client>;

    Impl() {
        com::vessik::speech::internal::primeWebsocketppStatics();
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        mClient.set_tls_init_handler([this](websocketpp::connection_hdl) { return makeTls(); });
        mClient.set_open_handler([this](websocketpp::connection_hdl) { setState(kOpen); });
        // An upgrade the server refuses ends here, so the HTTP status and body are kept for the
        // test to check. mState changes under the same lock as the other fields, so a waiter that
        // sees kFailed also sees them filled.
        mClient.set_fail_handler([this](websocketpp::connection_hdl h) {
            auto con = mClient.get_con_from_hdl(h);
            std::lock_guard<std::mutex> lock(mMutex);
            mHttpStatus = con->get_response_code();
            mResponseBody = con->get_response().get_body();
            mError = con->get_ec().message();
            mState = kFailed;
            mCv.notify_all();
        });
        mClient.set_close_handler([this](websocketpp::connection_hdl h) {
            auto con = mClient.get_con_from_hdl(h);
            std::lock_guard<std::mutex> lock(mMutex);
            mRemoteCode = con->get_remote_close_code();
            mRemoteReason = con->get_remote_close_reason();
            mState = kClosed;
            mCv.notify_all();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr m) {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.push_back(m->get_payload());
            mCv.notify_all();
        });
    }

    // Closes an open connection and gives the server five seconds to answer before stopping the
    // loop. The thread is joined before the members go, since the handlers use them through
    // `this`.
    ~Impl() {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mState == kOpen) {
                // The library is called without mMutex held because its handlers take that mutex
                // themselves.
                lock.unlock();
                websocketpp::lib::error_code ec;
                mClient.close(mHdl, websocketpp::close::status::normal, "bye", ec);
                lock.lock();
                mCv.wait_for(lock, std::chrono::seconds(5), [this] { return mState != kOpen; });
            }
        }
        // stop() makes run() return even if the close never finished; without it join() could wait
        // forever. The thread is not joinable when connect was not called or gave up before
        // starting it.
        mClient.stop();
        if (mThread.joinable()) mThread.join();
    }

    // Blocks until the connection is open (true) or has failed (false).
    bool connect(const std::string& url, const Headers& headers, const std::string& caFile,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Set, like mHost, before the connection is created, because makeTls reads both.
        mCaFile = caFile;
        const size_t hostStart = url.find("//") + 2;
        const size_t hostEnd = url.find_first_of(":/", hostStart);
        mHost = url.substr(hostStart, hostEnd - hostStart);
        websocketpp::lib::error_code ec;
        auto con = mClient.get_connection(url, ec);
        if (ec) return false;
        for (const auto& h : headers) con->append_header(h.first, h.second);
        mHdl = con->get_handle();
        mClient.connect(con);
        // Assigning over a joinable std::thread would end the program, so a client connects once.
        mThread = std::thread([this] { mClient.run(); });
        std::unique_lock<std::mutex> lock(mMutex);
        // On a timeout mState is still kConnecting and mOpened false, so the caller gets false
        // just as for a failure.
        mCv.wait_for(lock, timeout, [this] { return mState != kConnecting; });
        // Opened, even when the server has closed it again since (a short idle timeout on a
        // slow machine): what comes next is for the caller to see.
        return mOpened;
    }

    // This overload reports a failure in ec instead of throwing, so sending on a closed connection
    // does not end the test.
    void sendText(const std::string& text) {
        websocketpp::lib::error_code ec;
        mClient.send(mHdl, text, websocketpp::frame::opcode::text, ec);
    }
    void sendBinary(const std::string& data) {
        websocketpp::lib::error_code ec;
        mClient.send(mHdl, data, websocketpp::frame::opcode::binary, ec);
    }
    // Starts the closing handshake and returns; waitClosed waits for its end, after which the
    // remote close code and reason can be read.
    void close(int code = 1000, const std::string& reason = "done") {
        websocketpp::lib::error_code ec;
        mClient.close(mHdl, static_cast<websocketpp::close::status::value>(code), reason, ec);
    }

    // The next message from the server, or false after `timeout`.
    bool next(std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Only the queue is looked at, so messages that came before a close can still be read
        // after it, and a close does not cut the wait short. On false, *out is unchanged.
        if (!mCv.wait_for(lock, timeout, [this] { return !mMessages.empty(); })) return false;
        *out = mMessages.front();
        mMessages.pop_front();
        return true;
    }
    // True when no message arrives within `quiet`.
    bool silentFor(std::chrono::milliseconds quiet) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Looks without taking: a message already queued gives false at once and stays for next().
        return !mCv.wait_for(lock, quiet, [this] { return !mMessages.empty(); });
    }
    // A failed connection ends the wait too; its close code is still -1.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, timeout,
                            [this] { return mState == kClosed || mState == kFailed; });
    }

    int httpStatus() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHttpStatus;
    }
    std::string responseBody() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResponseBody;
    }
    std::string error() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mError;
    }
    int remoteCloseCode() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRemoteCode;
    }
    std::string remoteCloseReason() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRemoteReason;
    }

  private:
    enum State { kConnecting, kOpen, kFailed, kClosed };

    void setState(State s) {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = s;
        if (s == kOpen) mOpened = true;
        mCv.notify_all();
    }

    // The chain must verify against mCaFile and the certificate must match mHost, or the handshake
    // fails. load_verify_file is called without an error_code, so a CA file that cannot be loaded
    // throws.
    websocketpp::lib::shared_ptr<asio::ssl::context> makeTls() {
        auto ctx =
            websocketpp::lib::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_verify_mode(asio::ssl::verify_peer);
        ctx->load_verify_file(mCaFile);
        ctx->set_verify_callback(asio::ssl::host_name_verification(mHost));
        return ctx;
    }

    Client mClient;
    std::thread mThread;
    websocketpp::connection_hdl mHdl;
    std::string mCaFile, mHost;
    // Guards the state, messages and response fields below, which the network thread writes and
    // the test thread reads.
    std::mutex mMutex;
    std::condition_variable mCv;
    State mState = kConnecting;
    bool mOpened = false;
    std::deque<std::string> mMessages;
    int mHttpStatus = 0;
    std::string mResponseBody, mError, mRemoteReason;
    int mRemoteCode = -1;
};

WsTestClient::WsTestClient() : mImpl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
WsTestClient::~WsTestClient() = default;

bool WsTestClient::connect(const std::string& url, const Headers& headers,
                           const std::string& caFile, std::chrono::milliseconds timeout) {
    return mImpl->connect(url, headers, caFile, timeout);
}
void WsTestClient::sendText(const std::string& text) {
    mImpl->sendText(text);
}
void WsTestClient::sendBinary(const std::string& data) {
    mImpl->sendBinary(data);
}
void WsTestClient::close(int code, const std::string& reason) {
    mImpl->close(code, reason);
}
bool WsTestClient::next(std::string* out, std::chrono::milliseconds timeout) {
    return mImpl->next(out, timeout);
}
bool WsTestClient::silentFor(std::chrono::milliseconds quiet) {
    return mImpl->silentFor(quiet);
}
bool WsTestClient::waitClosed(std::chrono::milliseconds timeout) {
    return mImpl->waitClosed(timeout);
}
int WsTestClient::httpStatus() {
    return mImpl->httpStatus();
}
std::string WsTestClient::responseBody() {
    return mImpl->responseBody();
}
std::string WsTestClient::error() {
    return mImpl->error();
}
int WsTestClient::remoteCloseCode() {
    return mImpl->remoteCloseCode();
}
std::string WsTestClient::remoteCloseReason() {
    return mImpl->remoteCloseReason();
}

// A refusal such as 401 is still CURLE_OK: it shows in status, with error empty. When the transfer
// itself fails, error has the reason and status stays 0.
HttpResult curlPost(const std::string& url, const Headers& headers, const std::string& body,
                    const std::string& caFile) {
    HttpResult r;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        r.error = "curl_easy_init";
        return r;
    }
    struct curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
    // The unary + turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning a count other than s * n would make curl abort the
    // transfer.
    auto onBody = +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
    };
    // curl hands over one header line per call; lines without a colon, such as the status line,
    // are skipped. "Content-Type: text/plain\r\n" leaves " text/plain\r\n" after the colon; b is 1
    // and e is 10, so the value is the 10 characters "text/plain".
    auto onHeader = +[](char* p, size_t s, size_t n, void* ud) {
        std::string line(p, s * n);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            const size_t b = v.find_first_not_of(" \t");
            const size_t e = v.find_last_not_of(" \t\r\n");
            v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
            static_cast<Headers*>(ud)->emplace_back(line.substr(0, colon), v);
        }
        return s * n;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl keeps this pointer without copying, so body must last until the transfer ends. The
    // explicit size lets it hold zero bytes, where curl would otherwise use strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        r.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    }
    // The handle still refers to list, so it is cleaned up first.
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    return r;
}

}  // namespace rasr_test
