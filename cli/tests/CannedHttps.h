/*
 * Listens on a free loopback port and serves from a thread that polls, accepts, does the TLS
 * handshake, reads one request, sends the fixed reply and closes. The constructor sets up
 * everything the thread uses before starting it, and the destructor stops it before freeing any of
 * that. Only the request count and the stop flag change while the thread runs, so those two are
 * atomic.
 */
#pragma once

// A TLS peer on loopback with the emulator's server certificate that answers every request with
// the same bytes: for replies the emulator never gives (a hostile token, a body nested a million
// deep). Requests are served one at a time on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace rasr_cli_test {

class CannedHttps {
  public:
    CannedHttps(const std::string& certDir, std::string reply) : mReply(std::move(reply)) {
        mCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(mCtx, (certDir + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(mCtx, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in `addr` is still 0, so the system picks a free one and getsockname reads it
        // back. If a step fails, no thread starts and mPort stays 0.
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            ::listen(mFd, 8) == 0) {
            mPort = ntohs(addr.sin_port);
            mThread = std::thread([this] { run(); });
        }
    }
    // The join comes before the close and the free because the thread uses both the socket and the
    // context. An idle thread notices mStop within about 50 ms; a connection being served is
    // finished first.
    ~CannedHttps() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        ::close(mFd);
        SSL_CTX_free(mCtx);
    }
    // Not copyable: the thread holds `this`, and the destructor releases the socket and the
    // context.
    CannedHttps(const CannedHttps&) = delete;
    CannedHttps& operator=(const CannedHttps&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(mPort); }
    int requests() const { return mRequests.load(); }

    /// A whole HTTP/1.1 reply with `body` and a Content-Length.
    static std::string reply(const std::string& statusLine, const std::string& headers,
                             const std::string& body) {
        // Content-Length follows `headers` directly, so each header line passed in must end with
        // its own "\r\n"; "" means no extra headers. A body of "hi" gives "Content-Length: 2".
        return statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

  private:
    void run() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            // The timeout lets the loop look at mStop again even when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(mCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1 && readRequest(ssl)) {
                // Counted before the reply is sent, so a client that has its answer already finds
                // it in requests(). Failed handshakes and incomplete requests do not count.
                ++mRequests;
                SSL_write(ssl, mReply.data(), static_cast<int>(mReply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    // Reads the head and a body of Content-Length bytes, answering "Expect: 100-continue".
    static bool readRequest(SSL* ssl) {
        std::string in;
        char buf[4096];
        // npos stands for "length not known yet" and keeps the loop reading until the head is
        // complete.
        size_t need = std::string::npos;
        while (in.size() < need) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
            const size_t end = in.find("\r\n\r\n");
            // Once `need` is known only more bytes are wanted; parsing the head again would also
            // send a second 100 Continue.
            if (need != std::string::npos || end == std::string::npos) continue;
            const std::string head = in.substr(0, end);
            size_t length = 0;
            for (const char* name : {"Content-Length: ", "content-length: "}) {
                const size_t at = head.find(name);
                // 16 is the length of either spelling with its colon and space, and stoul stops at
                // the line end.
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
            }
            // A client that sent this header may hold its body back until the interim reply
            // arrives, so the reply has to go out before the next read.
            if (head.find("100-continue") != std::string::npos) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                SSL_write(ssl, kContinue, sizeof kContinue - 1);
            }
            // The 4 is the blank line's "\r\n\r\n": a head ending at 100 with a 20-byte body needs
            // 124 bytes.
            need = end + 4 + length;
        }
        return true;
    }

    std::string mReply;
    SSL_CTX* mCtx = nullptr;
    int mFd = -1;
    uint16_t mPort = 0;
    std::atomic<int> mRequests{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace rasr_cli_test
