// The transport's handling of server messages: each line of the input is one message payload
// (any bytes but "\n"), delivered in order to on_message of a transport that was never launched,
// so that sequences of replies drive the status as a server could.
//
// Properties: no crash, no leak (every delivered event is freed here, as an application must);
// the status and every event type stay among the type codes; a payload that is not one JSON text
// gives exactly the failure event carrying the payload and leaves the status alone; a JSON reply
// gives at most one event, with code 0.

#include <vessik/speech/WebSocketClient.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "FuzzSupport.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;

struct Seen {
    int code;
    std::string text;
    int type;
};

bool isTypeCode(int v) {
    return v >= RAsrEvent::TYPE_CONNECTION_INIT && v <= RAsrEvent::TYPE_CONNECTION_CLOSE;
}

WebSocketClient::message_ptr makeMessage(const std::string& payload, bool binary) {
    using message_type = websocketpp::config::asio_tls_client::message_type;
    auto msg = std::make_shared<message_type>(
        websocketpp::config::asio_tls_client::con_msg_manager_type::ptr(),
        binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text);
    msg->set_payload(payload);
    return msg;
}

// Standard JSON, one text with nothing but white space after it. The reference is RapidJSON's
// own iterative parser, which accepts what its default one does: the corpus holds nesting that
// deep that the default parser's recursion would overflow the stack.
bool isJson(const std::string& payload) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    return !doc.HasParseError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<Seen> seen;
    WebSocketClient ws("fuzz");
    ws.setMessageHandler([&seen](RAsrEvent* e) {
        std::unique_ptr<RAsrEvent> owned(e);
        seen.push_back({e->getCode(), e->getMessage(), e->getType()});
    });

    bool binary = false;
    for (const std::string& payload : rasr_fuzz::split(input, '\n')) {
        const int before = ws.get_status();
        seen.clear();
        ws.on_message(com::vessik::speech::connection_hdl(), makeMessage(payload, binary));
        binary = !binary;
        const int after = ws.get_status();

        FUZZ_CHECK(isTypeCode(after), std::to_string(after));
        for (const Seen& s : seen) {
            FUZZ_CHECK(isTypeCode(s.type), std::to_string(s.type));
        }
        if (!isJson(payload)) {
            FUZZ_CHECK(seen.size() == 1, payload);
            FUZZ_CHECK(seen[0].code == 1 && seen[0].type == RAsrEvent::TYPE_CONNECTION_FAIL,
                       payload);
            FUZZ_CHECK(seen[0].text == payload, payload);
            FUZZ_CHECK(after == before, payload);
        } else {
            FUZZ_CHECK(seen.size() <= 1, payload);
            for (const Seen& s : seen) {
                FUZZ_CHECK(s.code == 0, payload);
            }
        }
    }
    // A null message (the endpoint never sends one) is ignored.
    ws.on_message(com::vessik::speech::connection_hdl(), WebSocketClient::message_ptr());
    return 0;
}
