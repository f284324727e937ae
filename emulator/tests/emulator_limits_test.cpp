// What the emulator keeps and queues stays bounded whatever its peers do: the records are rings
// under a count and a byte cap, and a peer that does not read its replies is no longer read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Records.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/WsTestClient.h"

using namespace rasr_test;
using rasr_emulator::ConnectionRecord;
using rasr_emulator::HttpRecord;
using rasr_emulator::RecordBook;

namespace {

HttpRecord request(const std::string& body) {
    HttpRecord r;
    r.method = "POST";
    r.target = "/v3/auth/tokens";
    r.body = body;
    return r;
}

TEST(RecordBook, CountCapDropsTheOldestOfItsKind) {
    RecordBook book(3, size_t(1) << 20);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(book.add(request("body " + std::to_string(i))));
    book.add(ConnectionRecord());
    const auto kept = book.httpRequests();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front().body, "body 2");
    EXPECT_EQ(book.connections().size(), 1u);
    // Ids of dropped records are ignored, kept ones still reach their record.
    book.replied(ids[0], 201, "");
    book.replied(ids[4], 201, "");
    EXPECT_EQ(book.httpRequests().back().status, 201);
    EXPECT_EQ(book.httpRequests().front().status, 0);
}

TEST(RecordBook, ByteCapDropsTheOldestOfEitherKind) {
    const size_t cap = 64 * 1024;
    RecordBook book(1000, cap);
    const uint64_t first = book.add(ConnectionRecord());
    for (int i = 0; i < 40; ++i) {
        const std::string body(4000, char('a' + i % 26));
        book.replied(book.add(request(body)), 200, body);
    }
    EXPECT_LE(book.bytes(), cap);
    EXPECT_TRUE(book.connections().empty()) << "the oldest record goes first";
    const auto kept = book.httpRequests();
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 40u);
    EXPECT_EQ(kept.back().body, std::string(4000, char('a' + 39 % 26)));
    book.addText(first, "gone");  // no effect, no crash
    EXPECT_TRUE(book.connections().empty());
}

TEST(RecordBook, ARecordAloneAtTheCapStopsGrowingAndCountsWhatItDropped) {
    const size_t cap = 16 * 1024;
    RecordBook book(10, cap);
    const uint64_t id = book.add(ConnectionRecord());
    for (int i = 0; i < 1000; ++i) {
        book.addText(id, std::string(100, 't'));
        book.addBinary(id, 3200);
    }
    EXPECT_LE(book.bytes(), cap);
    const ConnectionRecord r = book.connections().at(0);
    EXPECT_GT(r.messagesNotKept, 0u);
    EXPECT_EQ(r.texts.size() + r.binarySizes.size() + r.messagesNotKept, 2000u);
    book.closed(id, 1000, "done");
    EXPECT_TRUE(book.connections().at(0).closed);
}

TEST(RecordBook, RefusedBodiesKeepOnlyTheirStart) {
    RecordBook book(10, size_t(64) << 20);
    const std::string big(1 << 20, 'x');
    const uint64_t refused = book.add(request(big));
    const uint64_t accepted = book.add(request(big));
    const std::string start = big.substr(0, RecordBook::kRefusedBodyKept);
    EXPECT_EQ(book.httpRequests().at(1).body, start) << "not whole before the reply";
    book.replied(refused, 401, big);
    book.replied(accepted, 201, big);
    const auto kept = book.httpRequests();
    EXPECT_EQ(kept[0].body, start);
    EXPECT_EQ(kept[0].bodySize, big.size());
    EXPECT_EQ(kept[1].body, big);
    EXPECT_LT(book.bytes(), big.size() + 64 * 1024);
    // An accepted body larger than the whole cap is cut to fit.
    RecordBook small(10, 4096);
    const uint64_t id = small.add(request(big));
    small.replied(id, 200, big);
    EXPECT_LE(small.bytes(), 4096u);
    EXPECT_EQ(small.httpRequests().at(0).bodySize, big.size());
}

class LimitsTest : public EmulatorFixture {
  protected:
    std::string url() { return wssHost() + "/v1/" + project() + "/rasr/continue-stream"; }
};

TEST_F(LimitsTest, RecordsOfARunningEmulatorStayWithinTheCaps) {
    const size_t cap = 256 * 1024;
    restart([&](rasr_emulator::Config& c) {
        c.maxRecords = 8;
        c.maxRecordBytes = cap;
    });
    // Refused requests, with and without a parse of the body: their records keep 1 KiB each.
    // (Below 1 MiB: libcurl would wait for a "100 Continue" the emulator never sends.)
    const std::string big(1000000, 'x');
    for (int i = 0; i < 20; ++i) {
        const std::string path = i % 2 == 0 ? "/v3/auth/tokens" : "/v1/p1/asr/short-audio";
        EXPECT_EQ(curlPost(httpsBase() + path, {}, big, caFile()).status, i % 2 == 0 ? 400 : 401);
    }
    const auto http = emulator().httpRequests();
    EXPECT_EQ(http.size(), 8u);
    for (const auto& r : http) {
        EXPECT_EQ(r.bodySize, big.size());
        EXPECT_LE(r.body.size(), RecordBook::kRefusedBodyKept);
    }
    EXPECT_LE(emulator().stats().recordBytes, cap);

    // A connection that keeps sending: every message is answered, its record stops growing.
    WsTestClient c;
    ASSERT_TRUE(c.connect(url(), {{"X-Auth-Token", token()}}, caFile())) << c.error();
    const int n = 600;
    for (int i = 0; i < n; ++i) c.sendText("[" + std::string(1000, ' ') + "]");
    std::string m;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(c.next(&m)) << i;
        ASSERT_EQ(member(m, "resp_type"), "ERROR") << m;
    }
    const ConnectionRecord r = emulator().connections().back();
    EXPECT_GT(r.messagesNotKept, 0u);
    EXPECT_EQ(r.texts.size() + r.messagesNotKept, size_t(n));
    EXPECT_LE(emulator().stats().recordBytes, cap);
}

// A WebSocket client on plain OpenSSL over a non-blocking socket, so that a test decides when it
// reads: WsTestClient always reads. Verification on (the CA, and the IP address 127.0.0.1).
class RawWsClient {
  public:
    ~RawWsClient() {
        if (mSsl != nullptr) SSL_free(mSsl);
        if (mCtx != nullptr) SSL_CTX_free(mCtx);
        if (mFd >= 0) ::close(mFd);
    }

    bool connect(uint16_t port, const std::string& ca, const std::string& path,
                 const std::string& token) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small receive window, so that unread replies back up on the emulator's side.
        int small = 4096;
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        mCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(mCtx, ca.c_str(), nullptr) != 1) return false;
        mSsl = SSL_new(mCtx);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mSsl), "127.0.0.1");
        SSL_set_mode(mSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_fd(mSsl, mFd);
        if (SSL_connect(mSsl) != 1) return false;
        const std::string upgrade = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "X-Auth-Token: " +
                                    token + "\r\n\r\n";
        if (SSL_write(mSsl, upgrade.data(), int(upgrade.size())) != int(upgrade.size())) {
            return false;
        }
        while (mIn.find("\r\n\r\n") == std::string::npos) {
            char buf[4096];
            const int n = SSL_read(mSsl, buf, sizeof buf);
            if (n <= 0) return false;
            mIn.append(buf, size_t(n));
        }
        const bool upgraded = mIn.rfind("HTTP/1.1 101", 0) == 0;
        mIn.erase(0, mIn.find("\r\n\r\n") + 4);
        fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
        return upgraded;
    }

    // A masked client frame.
    static std::string frame(int opcode, const std::string& payload) {
        std::string f(1, char(0x80 | opcode));
        if (payload.size() < 126) {
            f += char(0x80 | payload.size());
        } else {
            f += char(0x80 | 126);
            f += char(payload.size() >> 8);
            f += char(payload.size() & 0xFF);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
        return f;
    }

    // Offers data[offset..] without blocking; the offset after what was taken.
    size_t write(const std::string& data, size_t offset) {
        while (offset < data.size()) {
            const int n = SSL_write(mSsl, data.data() + offset,
                                    int(std::min<size_t>(data.size() - offset, 16384)));
            if (n <= 0) break;
            offset += size_t(n);
        }
        return offset;
    }

    // Reads what has arrived without blocking; the opcodes of the complete frames in it.
    std::vector<int> read() {
        char buf[16384];
        int n;
        while ((n = SSL_read(mSsl, buf, sizeof buf)) > 0) mIn.append(buf, size_t(n));
        std::vector<int> opcodes;
        for (;;) {
            if (mIn.size() < 2) break;
            size_t len = uint8_t(mIn[1]) & 0x7F, head = 2;
            if (len == 126) {
                if (mIn.size() < 4) break;
                len = size_t(uint8_t(mIn[2])) << 8 | uint8_t(mIn[3]);
                head = 4;
            } else if (len == 127) {
                if (mIn.size() < 10) break;
                len = 0;
                for (int i = 2; i < 10; ++i) len = len << 8 | uint8_t(mIn[size_t(i)]);
                head = 10;
            }
            if (mIn.size() < head + len) break;
            opcodes.push_back(uint8_t(mIn[0]) & 0x0F);
            mIn.erase(0, head + len);
        }
        return opcodes;
    }

    // Paces a loop on the socket; a bound against hangs, not a measure.
    void wait(bool forWrite) {
        pollfd p{mFd, short(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        poll(&p, 1, 50);
    }

  private:
    int mFd = -1;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    std::string mIn;
};

// The peer sends messages that each get a reply (texts that are not JSON get an ERROR, pings a
// pong) and does not read: the emulator stops reading it once the unsent replies pass the bound,
// keeps serving others, and answers everything once the peer reads again.
TEST_F(LimitsTest, APeerThatDoesNotReadIsNoLongerRead) {
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
        int replyOpcode;
    };
    const std::vector<Case> cases = {
        {"texts answered with ERROR", 0x1, "[]", 0x1},
        {"pings answered with pongs", 0x9, std::string(100, 'p'), 0xA},
    };
    const size_t bound = 64 * 1024;
    // Replies to what websocketpp had already read when the bound was passed: one 16 KiB read
    // buffer of 8-byte frames, each answered with some 130 bytes, is about 270 KiB.
    const size_t slack = 512 * 1024;
    const size_t n = 100000;  // several MB of replies: far more than socket buffers hold
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        restart([&](rasr_emulator::Config& c) { c.maxQueuedBytes = bound; });
        RawWsClient peer;
        ASSERT_TRUE(
            peer.connect(emulator().port(), caFile(), "/v1/p1/rasr/continue-stream", token()));
        std::string frames;
        for (size_t i = 0; i < n; ++i) frames += RawWsClient::frame(k.opcode, k.payload);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        size_t sent = 0;
        while (sent < frames.size() && std::chrono::steady_clock::now() < deadline) {
            const size_t before = sent;
            sent = peer.write(frames, sent);
            if (sent == before) {
                if (emulator().stats().readPauses > 0) break;  // the socket takes no more
                peer.wait(true);
            }
        }
        EXPECT_TRUE(waitFor([&] { return emulator().stats().readPauses > 0; }));
        EXPECT_LE(emulator().stats().peakQueuedBytes, bound + slack);
        {
            WsTestClient other;
            ASSERT_TRUE(other.connect(url(), {{"X-Auth-Token", token()}}, caFile()));
            other.sendText(startCommand());
            std::string m;
            ASSERT_TRUE(other.next(&m));
            EXPECT_EQ(member(m, "resp_type"), "START") << m;
        }

        size_t replies = 0;
        while (replies < n && std::chrono::steady_clock::now() < deadline) {
            sent = peer.write(frames, sent);
            for (int op : peer.read()) replies += op == k.replyOpcode ? 1 : 0;
            if (replies < n) peer.wait(sent < frames.size());
        }
        EXPECT_EQ(replies, n) << "nothing is lost to the pause";
        EXPECT_LE(emulator().stats().peakQueuedBytes, bound + slack);
        EXPECT_TRUE(waitFor([&] { return emulator().stats().queuedBytes == 0; }));
    }
}

}  // namespace
