#include "transport/ProxyLeg.h"

#include <asio/streambuf.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Neither the buffer nor its maximum is reachable through websocketpp's or asio's interface.
// An explicit instantiation may name private members; the friend function it defines hands out
// the member pointer. Names that change in another version of either library stop the build
// here rather than misbehave.
template <typename Tag, auto Member>
struct MemberOf {
    friend auto member(Tag) { return Member; }
};

struct ProxyData {
    friend auto member(ProxyData);
};
struct StreambufMax {
    friend auto member(StreambufMax);
};

using Transport = websocketpp::config::asio_tls_client::transport_type::transport_con_type;

template struct MemberOf<ProxyData, &Transport::m_proxy_data>;
template struct MemberOf<StreambufMax, &asio::streambuf::max_size_>;

}  // namespace

void limitProxyReply(const WebSocketClient::client::connection_ptr& con, size_t bytes) {
    Transport& transport = *con;
    auto& data = transport.*member(ProxyData());
    if (data) data->read_buf.*member(StreambufMax()) = bytes;
}

bool inProxyLeg(const WebSocketClient::client::connection_ptr& con) {
    return con->get_state() == websocketpp::session::state::connecting && tunnelPending(con);
}

bool tunnelPending(const WebSocketClient::client::connection_ptr& con) {
    const Transport& transport = *con;
    return transport.*member(ProxyData()) != nullptr;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
