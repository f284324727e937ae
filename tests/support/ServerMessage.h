#pragma once
// A server message as websocketpp hands it to WebSocketClient::on_message, for the few tests that
// drive the transport's handler itself without a connection. What a message means is tested on
// its bytes (stream_replies_test.cpp); this is for the order of status, events and log lines.
// Only websocketpp's message buffer is needed, not its endpoint or asio.

#include <memory>
#include <string>

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include <vessik/speech/WebSocketClient.h>

namespace rasr_test {

inline com::vessik::speech::WebSocketClient::message_ptr serverMessage(const std::string& payload,
                                                                       bool binary = false) {
    using Message =
        websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>;
    auto msg = std::make_shared<Message>(
        websocketpp::message_buffer::alloc::con_msg_manager<Message>::ptr(),
        binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text);
    msg->set_payload(payload);
    return msg;
}

}  // namespace rasr_test
