#pragma once
// websocketpp's TLS server as the emulator runs it: requests keep their raw head (for records
// in wire order), every reply but an upgrade says "Connection: close", and a connection whose
// close handshake is done does not wait long for the peer's TLS close_notify.

#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace rasr_emulator {

// The request line and the headers (name, value without surrounding blanks) of a raw head.
inline void splitHead(const std::string& raw, std::string* requestLine,
                      std::vector<std::pair<std::string, std::string>>* headers) {
    size_t pos = raw.find("\r\n");
    *requestLine = raw.substr(0, pos);
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        pos = raw.find("\r\n", start);
        const std::string line = raw.substr(start, pos == std::string::npos ? pos : pos - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        const size_t b = value.find_first_not_of(" \t");
        const size_t e = value.find_last_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        headers->emplace_back(line.substr(0, colon), value);
    }
}

// websocketpp's parser folds headers into a case-insensitive map; tests need them in wire order
// with duplicates, so the request keeps the raw head as it arrives. Framing faults that parser
// lets through are refused (RFC 9112): a line ended by a bare LF, which it would otherwise wait on
// for a CRLF until the idle timeout; Content-Length headers that disagree, of which it would take
// the first; a Content-Length that is not a decimal number, which it would read as a prefix
// ("1e3" as 1, "abc" as 0); a blank before a header's colon, which it would drop (so that
// "Content-Length :" escaped the checks); and any Transfer-Encoding, whose body it would not read
// at all (501).
class RecordingRequest : public websocketpp::http::parser::request {
  public:
    size_t consume(const char* buf, size_t len) {
        if (!mHeadDone) {
            if (!lineEndsAreCrlf(buf, len)) {
                throw websocketpp::http::exception("a header line ends with a bare LF",
                                                   websocketpp::http::status_code::bad_request);
            }
            checkFramingIfHeadEnds(buf, len);
        }
        const size_t n = websocketpp::http::parser::request::consume(buf, len);
        if (!mHeadDone) {
            mRaw.append(buf, n);
            const size_t end = mRaw.find("\r\n\r\n");
            if (end != std::string::npos) {
                mRaw.resize(end);
                mHeadDone = true;
            }
        }
        return n;
    }
    const std::string& rawHead() const { return mRaw; }

  private:
    // Whether every LF among the next bytes of the head follows a CR; the body after the head's
    // blank line is not looked at.
    bool lineEndsAreCrlf(const char* buf, size_t len) const {
        const size_t had = mRaw.size();
        char p1 = had > 0 ? mRaw[had - 1] : '\0';
        char p2 = had > 1 ? mRaw[had - 2] : '\0';
        char p3 = had > 2 ? mRaw[had - 3] : '\0';
        for (size_t i = 0; i < len; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (p1 != '\r') return false;
                if (p2 == '\n' && p3 == '\r') return true;
            }
            p3 = p2;
            p2 = p1;
            p1 = c;
        }
        return true;
    }

    // Runs before the parser sees the head's end, which is when it reads the length. The head is
    // bounded by the parser's own limit on what it has taken so far.
    void checkFramingIfHeadEnds(const char* buf, size_t len) const {
        std::string head = mRaw;
        head.append(buf, len);
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head.resize(end);
        std::string requestLine;
        std::vector<std::pair<std::string, std::string>> headers;
        splitHead(head, &requestLine, &headers);
        std::string length;
        for (const auto& h : headers) {
            if (!h.first.empty() && (h.first.back() == ' ' || h.first.back() == '\t')) {
                throw websocketpp::http::exception("a blank before a header's colon",
                                                   websocketpp::http::status_code::bad_request);
            }
            if (strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0) {
                throw websocketpp::http::exception("Transfer-Encoding is not supported",
                                                   websocketpp::http::status_code::not_implemented);
            }
            if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
                checkLengths(h.second, &length);
            }
        }
    }

    // One header may list lengths too ("3, 3"); all of them are one decimal number.
    static void checkLengths(const std::string& list, std::string* first) {
        size_t start = 0;
        while (start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            std::string v = list.substr(start, comma - start);
            const size_t b = v.find_first_not_of(" \t");
            const size_t e = v.find_last_not_of(" \t");
            v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
                throw websocketpp::http::exception("Content-Length is not a decimal number",
                                                   websocketpp::http::status_code::bad_request);
            }
            const size_t digits = std::min(v.find_first_not_of('0'), v.size() - 1);
            v.erase(0, digits);
            if (first->empty()) *first = v;
            if (v != *first) {
                throw websocketpp::http::exception("Content-Length headers disagree",
                                                   websocketpp::http::status_code::bad_request);
            }
            start = comma + 1;
        }
    }

    std::string mRaw;
    bool mHeadDone = false;
};

// websocketpp serves one HTTP request per connection and ends it after any reply that is not an
// upgrade (its own 400s included). Without saying so, keep-alive clients would send their next
// request into a connection that is going away.
class ClosingResponse : public websocketpp::http::parser::response {
  public:
    std::string raw() const {
        if (get_status_code() == websocketpp::http::status_code::switching_protocols) {
            return response::raw();
        }
        response copy(*this);
        copy.replace_header("Connection", "close");
        return copy.raw();
    }
};

struct ServerConfig : public websocketpp::config::asio_tls {
    typedef ServerConfig type;
    typedef websocketpp::config::asio_tls base;
    typedef RecordingRequest request_type;
    typedef ClosingResponse response_type;
    struct transport_config : public base::transport_config {
        typedef RecordingRequest request_type;
        typedef ClosingResponse response_type;
        // After the close handshake, the TLS close_notify exchange is all that is left; peers
        // that never send theirs would otherwise hold the connection (and its record) for 5 s.
        static const long timeout_socket_shutdown = 300;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<ServerConfig>;
using ConnPtr = Server::connection_ptr;
using Hdl = websocketpp::connection_hdl;
// A connection's strand (websocketpp runs each connection's handlers on one): what the emulator
// does for the connection runs there too.
using StrandPtr = std::shared_ptr<asio::io_context::strand>;

}  // namespace rasr_emulator
