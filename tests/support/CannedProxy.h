#pragma once
// A plaintext "proxy" on loopback that answers every CONNECT in one bad way, for the tests of
// what the client does with a proxy that misbehaves (tinyproxy only behaves):
//
//   CannedProxy proxy(CannedProxy::Endless);
//   client.setProxy(proxy.url());
//
// Endless streams header lines for ever without the blank line; Garbage answers a line that is
// not HTTP; Refuses answers 502; ClosesMidReply closes after half a status line. A script
// answers what it makes of the request, optionally a byte at a time with a pause after each:
//
//   CannedProxy echo([](const std::string& request) { return "HTTP/1.1 407 " + request; });
//
// Every connection is served on a thread of its own until the client goes or the object does.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rasr_test {

class CannedProxy {
  public:
    enum Answer { Endless, Garbage, Refuses, ClosesMidReply, Scripted };
    using Script = std::function<std::string(const std::string& request)>;

    explicit CannedProxy(Answer answer) : mAnswer(answer) { listen(); }
    explicit CannedProxy(Script script, std::chrono::milliseconds byteGap = {})
        : mAnswer(Scripted), mScript(std::move(script)), mByteGap(byteGap) {
        listen();
    }

    ~CannedProxy() {
        mStop = true;
        if (mAccepter.joinable()) mAccepter.join();
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::thread& t : mServers) t.join();
        ::close(mListen);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    int connections() const { return mConnections.load(); }

  private:
    void listen() {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(mListen, 16) != 0 ||
            ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        mPort = ntohs(addr.sin_port);
        mAccepter = std::thread([this] { acceptAll(); });
    }

    // Waits for `fd` to be readable for up to 50 ms, so that the stop flag is seen.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    void acceptAll() {
        while (!mStop) {
            if (!readable(mListen)) continue;
            const int fd = ::accept(mListen, nullptr, nullptr);
            if (fd < 0) continue;
            ++mConnections;
            std::lock_guard<std::mutex> lock(mMutex);
            mServers.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    bool send(int fd, const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    bool sendPaced(int fd, const std::string& text) {
        if (mByteGap.count() == 0) return send(fd, text);
        for (size_t i = 0; i < text.size() && !mStop; ++i) {
            if (!send(fd, text.substr(i, 1))) return false;
            std::this_thread::sleep_for(mByteGap);
        }
        return true;
    }

    void serve(int fd) {
        std::string request;
        char buf[4096];
        while (!mStop && request.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd)) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, size_t(n));
        }
        switch (mAnswer) {
            case Endless: {
                const std::string line = "X-Filler: " + std::string(4000, 'a') + "\r\n";
                if (!send(fd, "HTTP/1.1 200 Connection established\r\n")) return;
                // As fast as the client reads, never blocked past the stop flag.
                while (!mStop) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
                    const ssize_t n =
                        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
                }
                return;
            }
            case Garbage:
                send(fd, "garbage\r\n\r\n");
                break;
            case Refuses:
                send(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                break;
            case ClosesMidReply:
                send(fd, "HTTP/1.1 20");
                return;
            case Scripted:
                if (!sendPaced(fd, mScript(request))) return;
                break;
        }
        // Held open until the client lets go.
        while (!mStop) {
            if (readable(fd) && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    const Answer mAnswer;
    const Script mScript;
    const std::chrono::milliseconds mByteGap{0};
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    std::thread mAccepter;
    std::mutex mMutex;
    std::vector<std::thread> mServers;
};

}  // namespace rasr_test
