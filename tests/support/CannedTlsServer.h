#pragma once
// A TLS peer on loopback with the emulator's server certificate, for replies the emulator never
// gives (HTML, a hostile token, a body nested a million deep, a reply that never ends, silence).
// Connections are served one at a time on its own thread: each reads one whole request (head and
// a body of Content-Length bytes, answering "Expect: 100-continue") and is answered byte for
// byte as the server was told. Test code only.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace rasr_test {

// What the server sends on a connection once it has read the request: `head` at once, then
// `repeat` again and again, `pause` apart, until the client leaves or the server is destroyed;
// then it closes the TLS session. With both empty it stays silent until the server is destroyed.
struct CannedReply {
    std::string head;
    std::string repeat;
    std::chrono::milliseconds pause{0};
};

class CannedTlsServer {
  public:
    // `certDir` holds server.pem and server.key. port() is 0 when the listener could not be made.
    CannedTlsServer(const std::string& certDir, std::string reply);
    CannedTlsServer(const std::string& certDir, CannedReply reply);
    // Answers each request with what `answer` makes of the bytes of the request.
    CannedTlsServer(const std::string& certDir,
                    std::function<std::string(const std::string& request)> answer);
    // The same, with what follows the first bytes (a WebSocket peer that stays on the line).
    CannedTlsServer(const std::string& certDir,
                    std::function<CannedReply(const std::string& request)> answer);
    ~CannedTlsServer();
    CannedTlsServer(const CannedTlsServer&) = delete;
    CannedTlsServer& operator=(const CannedTlsServer&) = delete;

    uint16_t port() const { return mPort; }
    std::string url(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(mPort) + path;
    }
    // Requests read whole so far.
    int requests() const { return mRequests.load(); }

    /// A whole HTTP/1.1 reply with `body`, a Content-Length and "Connection: close".
    static std::string reply(const std::string& statusLine, const std::string& headers,
                             const std::string& body);

  private:
    void listen(const std::string& certDir);
    void run();
    void serve(int fd);
    void answer(SSL* ssl, const CannedReply& reply);
    bool waitOrStop(std::chrono::milliseconds pause);  // true when the server is being destroyed
    bool stopping();

    std::function<CannedReply(const std::string&)> mAnswer;
    SSL_CTX* mCtx = nullptr;
    int mFd = -1;
    uint16_t mPort = 0;
    std::atomic<int> mRequests{0};
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mStop = false;
    std::thread mThread;
};

}  // namespace rasr_test
