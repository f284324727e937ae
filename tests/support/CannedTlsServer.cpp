/*
 * Runs a scripted HTTPS peer for client tests. The constructors reduce each kind of reply to one
 * function from request bytes to a CannedReply and then start listening, which launches the thread
 * that accepts, reads, answers and closes one connection before taking the next. The stop flag,
 * guarded by the mutex and signalled through the condition variable, ends both the accept loop and
 * a reply that is waiting or repeating.
 */
#include "support/CannedTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace rasr_test {

namespace {

// The Content-Length of a request head, in any case of the name; 0 without one.
size_t contentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t at = head.find("\r\ncontent-length:");
    // The 17 skipped characters are the length of the search string, CRLF and colon included;
    // strtoul then passes over blanks and stops at the first non-digit.
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

// Reads the head and a body of Content-Length bytes into `in`, answering "Expect: 100-continue";
// false when the peer leaves first.
bool readRequest(SSL* ssl, std::string& in) {
    char buf[4096];
    // npos stands for "head not complete yet", so the loop keeps reading until the blank line
    // fixes the real total.
    size_t need = std::string::npos;
    while (in.size() < need) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        if (need != std::string::npos || end == std::string::npos) continue;
        const std::string head = in.substr(0, end);
        if (head.find("100-continue") != std::string::npos) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            SSL_write(ssl, kContinue, sizeof kContinue - 1);
        }
        // Body bytes that came along with the head already count: with the blank line at offset
        // 100 and a Content-Length of 20, reading ends once `in` holds 124 bytes.
        need = end + 4 + contentLength(head);
    }
    return true;
}

// An empty text counts as written, because SSL_write is not defined for a length of zero.
bool writeAll(SSL* ssl, const std::string& bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

}  // namespace

CannedTlsServer::CannedTlsServer(const std::string& certDir, std::string reply)
    : CannedTlsServer(certDir, CannedReply{std::move(reply), "", {}}) {}

CannedTlsServer::CannedTlsServer(const std::string& certDir, CannedReply reply)
    : mAnswer([reply = std::move(reply)](const std::string&) { return reply; }) {
    listen(certDir);
}

CannedTlsServer::CannedTlsServer(const std::string& certDir,
                                 std::function<CannedReply(const std::string&)> answer)
    : mAnswer(std::move(answer)) {
    // Listening comes last, since it starts the thread that calls mAnswer.
    listen(certDir);
}

CannedTlsServer::CannedTlsServer(const std::string& certDir,
                                 std::function<std::string(const std::string&)> answer)
    : mAnswer([answer = std::move(answer)](const std::string& request) {
          return CannedReply{answer(request), "", {}};
      }) {
    listen(certDir);
}

CannedTlsServer::~CannedTlsServer() {
    {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mCv.notify_all();
    // The thread uses the listener and the context, so it has to end before either is released.
    if (mThread.joinable()) mThread.join();
    if (mFd >= 0) ::close(mFd);
    SSL_CTX_free(mCtx);
}

std::string CannedTlsServer::reply(const std::string& statusLine, const std::string& headers,
                                   const std::string& body) {
    // `headers` is pasted in as it stands, so each header in it must end with its own CRLF.
    return statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void CannedTlsServer::listen(const std::string& certDir) {
    mCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(mCtx, (certDir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(mCtx, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    // Close-on-exec, so that a program a test starts does not hold the listener open.
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, which getsockname reads back; mPort is set before
    // the thread starts and stays 0 on failure.
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::listen(mFd, 8) == 0) {
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { run(); });
    }
}

bool CannedTlsServer::stopping() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStop;
}

bool CannedTlsServer::waitOrStop(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mMutex);
    // True as soon as the flag is set, false after the full pause; a zero pause just tests the
    // flag.
    return mCv.wait_for(lock, pause, [this] { return mStop; });
}

void CannedTlsServer::run() {
    // A client that hangs up mid-reply makes a write fail with EPIPE instead of killing the test
    // process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping()) {
        pollfd p{mFd, POLLIN, 0};
        // The 50 ms limit lets the loop look at the stop flag while no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A bound against a client that neither reads nor leaves.
        timeval sendTimeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        serve(fd);
        ::close(fd);
    }
}

void CannedTlsServer::serve(int fd) {
    SSL* ssl = SSL_new(mCtx);
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1 && readRequest(ssl, request)) {
        // Counted before answering, so a client holding its reply already finds itself in
        // requests().
        ++mRequests;
        answer(ssl, mAnswer(request));
    }
    SSL_free(ssl);
}

void CannedTlsServer::answer(SSL* ssl, const CannedReply& reply) {
    if (reply.head.empty() && reply.repeat.empty()) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [this] { return mStop; });
        return;
    }
    bool open = writeAll(ssl, reply.head);
    while (open && !reply.repeat.empty() && !waitOrStop(reply.pause)) {
        open = writeAll(ssl, reply.repeat);
    }
    // Skipped after a failed write, when the TLS session can no longer be closed in order.
    if (open) SSL_shutdown(ssl);
}

}  // namespace rasr_test
