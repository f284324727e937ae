// A data frame framed and masked on the writer's thread must be, byte for byte, a frame that a
// server reads back as the caller's payload: read here by websocketpp's own server-side parser.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <websocketpp/config/core.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include "transport/MaskedFrame.h"

namespace {

using com::vessik::speech::internal::maskedFrameHeader;
using com::vessik::speech::internal::maskInto;
using com::vessik::speech::internal::newMaskingKey;
namespace frame = websocketpp::frame;

using Processor = websocketpp::processor::hybi13<websocketpp::config::core>;

// What a server makes of `wire`: the payload of the one complete message in it, and its opcode.
struct Read {
    bool complete = false;
    std::string payload;
    frame::opcode::value op = frame::opcode::continuation;
};

Read readAsServer(const std::string& wire) {
    using Manager = websocketpp::config::core::con_msg_manager_type;
    Manager::ptr manager = std::make_shared<Manager>();
    websocketpp::config::core::rng_type rng;
    Processor server(false, true, manager, rng);
    websocketpp::lib::error_code ec;
    size_t used =
        server.consume(reinterpret_cast<uint8_t*>(const_cast<char*>(wire.data())), wire.size(), ec);
    Read r;
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(used, wire.size());
    if (!server.ready()) return r;
    auto msg = server.get_message();
    r.complete = true;
    r.payload = msg->get_payload();
    r.op = msg->get_opcode();
    return r;
}

std::string piece(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Lengths on both sides of each header form (7-bit, 16-bit, 64-bit) and of the 8-byte steps of
// the mask, with keys that differ in every byte.
TEST(MaskedFrame, ServerReadsBackThePayloadAtEveryLengthForm) {
    const std::vector<size_t> lengths = {0,   1,   3,    7,     8,     9,    125,
                                         126, 127, 3200, 65535, 65536, 70001};
    for (size_t len : lengths) {
        uint8_t key[4] = {0x12, 0x8f, 0x00, 0xe7};
        const std::string payload = piece(len);
        std::string masked;
        maskInto(masked, payload.data(), payload.size(), key);
        const std::string wire = maskedFrameHeader(frame::opcode::binary, len, key) + masked;
        const Read r = readAsServer(wire);
        ASSERT_TRUE(r.complete) << len;
        EXPECT_EQ(r.op, frame::opcode::binary) << len;
        EXPECT_EQ(r.payload, payload) << len;
        if (len >= 4) {
            EXPECT_NE(masked.substr(0, 4), payload.substr(0, 4)) << len;
        }
    }
}

TEST(MaskedFrame, KeysAreFreshPerFrame) {
    uint8_t a[4], b[4];
    ASSERT_TRUE(newMaskingKey(a));
    ASSERT_TRUE(newMaskingKey(b));
    // Four random bytes twice alike: one chance in four billion.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 4),
              std::string(reinterpret_cast<char*>(b), 4));
}

}  // namespace
