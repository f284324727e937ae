#pragma once
// A small TLS WebSocket client for driving the emulator directly (verification on: chain against
// the given CA, and the host name), plus a libcurl POST helper. Test code only. websocketpp, asio
// and libcurl stay in WsTestClient.cpp (the rasr_test_support library), so that a test including
// this compiles in a fraction of the time.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rasr_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsTestClient {
  public:
    WsTestClient();
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Blocks until the connection is open (true) or has failed (false).
    bool connect(const std::string& url, const Headers& headers, const std::string& caFile,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void sendText(const std::string& text);
    void sendBinary(const std::string& data);
    void close(int code = 1000, const std::string& reason = "done");

    // The next message from the server, or false after `timeout`.
    bool next(std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when no message arrives within `quiet`.
    bool silentFor(std::chrono::milliseconds quiet);
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    int httpStatus();
    std::string responseBody();
    std::string error();
    int remoteCloseCode();
    std::string remoteCloseReason();

  private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

struct HttpResult {
    long status = 0;
    std::string body;
    Headers headers;  // names as received
    std::string error;
};

HttpResult curlPost(const std::string& url, const Headers& headers, const std::string& body,
                    const std::string& caFile);

inline const std::string* header(const Headers& headers, const std::string& name) {
    for (const auto& h : headers) {
        if (h.first.size() == name.size() &&
            std::equal(h.first.begin(), h.first.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return &h.second;
        }
    }
    return nullptr;
}

}  // namespace rasr_test
