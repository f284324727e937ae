#include "WebsocketppLog.h"

#include <streambuf>
#include <string>

#include "Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

std::string& proxyRefusal() {
    thread_local std::string text;
    return text;
}

std::string& proxyFault() {
    thread_local std::string text;
    return text;
}

// websocketpp's words for a proxy that answered CONNECT with anything but 200, and for a
// CONNECT exchange that broke off (its fail code says no more than "Underlying Transport Error").
void noteProxyRefusal(const std::string& message) {
    const std::string marker = "Proxy connection error: ";
    const size_t at = message.find(marker);
    if (at != std::string::npos) proxyRefusal() = message.substr(at + marker.size(), 200);
    for (const char* leg : {"asio handle_proxy_read error: ", "asio handle_proxy_write error: "}) {
        const size_t from = message.find(leg);
        if (from != std::string::npos) proxyFault() = message.substr(from + 11, 200);
    }
}

// Assembles the characters websocketpp writes into lines. The line being assembled is per thread,
// because the loggers of several endpoints may write at once.
class ElogToRunLog : public std::streambuf {
  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            emit(line());
            line().clear();
        } else {
            line() += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
        return n;
    }

  private:
    static std::string& line() {
        thread_local std::string text;
        return text;
    }
    // "[time] [channel] message": the time is the log's own, the channel sets the level.
    static void emit(const std::string& text) {
        std::string rest = text;
        if (!rest.empty() && rest[0] == '[') {
            const size_t end = rest.find("] ");
            if (end != std::string::npos) rest.erase(0, end + 2);
        }
        noteProxyRefusal(rest);
        if (rest.compare(0, 7, "[info] ") == 0) {
            RASR_INFO("WebSocketClient transport {}", rest.substr(7));
        } else {
            RASR_WARN("WebSocketClient transport {}", rest);
        }
    }
};

}  // namespace

std::string takeProxyRefusal() {
    std::string text;
    text.swap(proxyRefusal());
    return text;
}

std::string takeProxyFault() {
    std::string text;
    text.swap(proxyFault());
    return text;
}

std::ostream* errorLogStream() {
    static ElogToRunLog* buffer = new ElogToRunLog;
    static std::ostream* stream = new std::ostream(buffer);
    return stream;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
