// The latency floor: round trips of a small message over TCP on 127.0.0.1 between two threads
// (blocking sockets, TCP_NODELAY), the path every reply takes before any TLS or WebSocket work.
//
//   rasr-loopback-rtt [--count N] [--size BYTES]
// Prints one table line and one JSON line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Metrics.h"

namespace {

bool fullIo(int fd, char* buf, size_t len, bool send) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send ? ::send(fd, buf + done, len - done, MSG_NOSIGNAL)
                               : ::recv(fd, buf + done, len - done, 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A socket listening on 127.0.0.1 at a free port, whose address goes to `addr`; -1 on failure.
int listenLoopback(sockaddr_in* addr) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        return -1;
    }
    return listener;
}

// Sends every `size`-byte message of the first connection back until it closes.
void echo(int listener, size_t size) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    noDelay(fd);
    std::vector<char> buf(size);
    while (fullIo(fd, buf.data(), size, false) && fullIo(fd, buf.data(), size, true)) {
    }
    close(fd);
}

// `count` timed round trips (in µs) after `warmup` untimed ones; false when the echo broke off.
bool roundTrips(int fd, size_t size, int warmup, int count, std::vector<double>* rttUs) {
    std::vector<char> buf(size, 'x');
    rttUs->reserve(size_t(count));
    bool ok = true;
    for (int i = 0; i < warmup + count && ok; ++i) {
        const int64_t t0 = rasr_bench::monoNs();
        ok = fullIo(fd, buf.data(), size, true) && fullIo(fd, buf.data(), size, false);
        if (i >= warmup) rttUs->push_back(double(rasr_bench::monoNs() - t0) / 1000.0);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 20000;
    size_t size = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--count") count = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--size") size = size_t(std::max(1, std::atoi(argv[i + 1])));
    }
    sockaddr_in addr{};
    const int listener = listenLoopback(&addr);
    if (listener < 0) {
        std::perror("rasr-loopback-rtt: listen");
        return 1;
    }
    std::thread echoer(echo, listener, size);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("rasr-loopback-rtt: connect");
        return 1;
    }
    noDelay(fd);
    std::vector<double> rttUs;
    const bool ok = roundTrips(fd, size, std::min(1000, count), count, &rttUs);
    close(fd);
    echoer.join();
    close(listener);
    if (!ok) {
        std::fprintf(stderr, "rasr-loopback-rtt: the echo broke off\n");
        return 1;
    }
    const rasr_bench::Summary s = rasr_bench::summarize(rttUs);
    std::printf(
        "loopback TCP round trip, %zu-byte messages, %zu samples: p50 %.1f us, p99 %.1f "
        "us, max %.1f us\n",
        size, s.samples, s.p50, s.p99, s.max);
    rasr_bench::JsonObject json;
    json.text("tool", "rasr-loopback-rtt").count("size", int64_t(size)).summary("rtt_us", s);
    std::printf("%s\n", json.str().c_str());
    return 0;
}
