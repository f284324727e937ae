#pragma once

/// @file
/// The WebSocket connection behind a stream, and the TLS and ping handlers it installs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vessik/speech/Export.h>
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RequestParams.h>

// The types of the WebSocket and TLS libraries that this interface names, declared, not defined:
// an application compiles against this header without those libraries, and one that includes
// them itself (to call on_message, or to configure a context_ptr) gets the very same types.
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio

namespace websocketpp {
template <typename config>
class client;
namespace config {
struct asio_tls_client;
}  // namespace config
namespace message_buffer {
template <template <class> class con_msg_manager>
class message;
namespace alloc {
template <typename message>
class con_msg_manager;
}  // namespace alloc
}  // namespace message_buffer
}  // namespace websocketpp

namespace com {
namespace vessik {
namespace speech {

class RAsrRuntime;
namespace internal {
struct StreamReply;
}  // namespace internal

/// websocketpp's handle of a connection (websocketpp::connection_hdl).
using connection_hdl = std::weak_ptr<void>;

/// A TLS context handed to the WebSocket endpoint for one connection.
using context_ptr = std::shared_ptr<asio::ssl::context>;

/// A TLS context that verifies the server's certificate chain against the platform's default
/// authorities (peer verification on, SSL 2/3 refused). It does not know the host being
/// connected to; the transport's own contexts add the host-name check on top.
VESSIK_SPEECH_API context_ptr on_client_tls_init();

/// Logs the ping and returns true, so that the endpoint answers with a pong.
VESSIK_SPEECH_API bool pingHandler(connection_hdl hdl, std::string body);

/// Logs the pong; the result is ignored by the endpoint.
VESSIK_SPEECH_API bool pongHandler(connection_hdl hdl, std::string body);

/// One TLS WebSocket connection to the recognition service, with its own worker thread that runs
/// the connection's event loop and delivers events to the callback.
///
/// Order of calls: constructor, setCaFile (optional), setMessageHandler, exactly one start or
/// startAKSK, then write/writeText, close, destructor. isOk and get_status may be called at any
/// time from any thread. Every event delivered to the callback belongs to the receiver.
///
/// The server certificate is always verified: its chain against the platform's default
/// authorities (or the bundle given to setCaFile) and its name against the host of the URI.
class VESSIK_SPEECH_API WebSocketClient {
  public:
    /// The WebSocket++ endpoint type the connection runs on (declared only: its headers stay
    /// inside the library).
    using client = websocketpp::client<websocketpp::config::asio_tls_client>;
    /// websocketpp::config::asio_tls_client::message_type::ptr: a received message.
    using message_ptr = std::shared_ptr<
        websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>>;

    /// `key` names the connection in every log line.
    explicit WebSocketClient(const std::string& key);
    /// Closes the connection (code 1001) and joins the worker thread. Returns within a few
    /// seconds even when the handshake is still under way or the server never answers. Safe to
    /// call from within the callback (the join is then skipped and the thread ends by itself).
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    /// PEM bundle of trusted roots used instead of the platform's defaults; empty means the
    /// defaults. Takes effect for the next start or startAKSK.
    void setCaFile(const std::string& path);

    /// The HTTP proxy to open the connection through, as "http://[user:password@]host[:port]"
    /// (port 80 when left out; user and password percent-encoded), or empty for a direct
    /// connection (the default). The connection tunnels with CONNECT; TLS and the certificate
    /// checks run with the service inside the tunnel. No environment variable is consulted.
    /// False, and the setting unchanged, for a malformed URL. Takes effect for the next start or
    /// startAKSK. The credentials are never logged.
    bool setProxy(const std::string& url);
    /// Runs the connection on `runtime`'s shared loop instead of a worker thread of its own
    /// (see RAsrRuntime); null: a thread of its own, the default. Set before start or
    /// startAKSK. The callback then runs on the runtime's threads, one event at a time. close
    /// and the destructor called on one of those threads (from another connection's callback)
    /// do not wait for the connection to end: it ends on its own, and its remaining events are
    /// not delivered.
    void setRuntime(std::shared_ptr<RAsrRuntime> runtime);

    /// Launches the connection with the header "X-Auth-Token". True when the attempt is under
    /// way; its outcome arrives as the open or fail event.
    bool start(std::string uri, std::string token);

    /// Launches the connection with every header of `request` except "Host", plus
    /// "content-length: 0". `request` is only read during the call; `content` is not read.
    bool startAKSK(const std::string& uri, RequestParams* request, const std::string& content);

    /// Sends one binary message while the connection is usable (status 1 or 2); the bytes are
    /// copied before it returns and go out from the worker thread, in the order of the calls.
    /// Never blocks: when the send queue already holds get_max_queued_bytes() (the network or
    /// the server does not keep up), the piece is dropped and false is returned; the log reports
    /// each such episode once, when it begins and, with the count, when a piece is taken again
    /// or the connection is closed. True when the piece was queued. Throws websocketpp's
    /// exception when the connection is already gone.
    bool write(const void* payload, size_t len);

    /// Sends one text message; never throws (a failure is logged). Text messages are never
    /// dropped for a full queue (they are the protocol's commands), but count towards it.
    void writeText(const std::string& msg);

    /// Bytes handed to write and writeText that wait to go to the network: those not yet taken
    /// by the WebSocket library, and its own queue as last sampled on the worker thread (each
    /// call asks for a fresh sample); the batch it is writing at that moment is not counted.
    /// 0 once the connection has ended. Any thread.
    size_t get_queued_bytes();
    /// The bound of the send queue at which write drops audio; 4 MiB unless set. A piece is
    /// always taken when nothing is queued, however large.
    void set_max_queued_bytes(size_t bytes);
    /// The bound set_max_queued_bytes set.
    size_t get_max_queued_bytes() const;

    /// Waits (at most 20 s) for the recognition to end, closes with code 1001 and joins the
    /// worker thread. Does not wait when nothing can be running: the connection never opened,
    /// has already ended, or opened without anything sent on it.
    void close();

    /// Abandons the connection at once, without waiting for the recognition: an open connection
    /// is sent the END command with "cancel": true and closed (its service gets a few tens of
    /// milliseconds to answer the close); one still opening is dropped. Returns within a bound of
    /// tens of milliseconds (plus the rest of a callback running at that moment, up to a
    /// second), with the worker thread joined and the close event delivered, unless the
    /// application already had the fail or close event. Any thread may call it, also while
    /// another is in write, writeText or close, but not at the same time as start or the
    /// destructor. From within the callback it only starts the close (the thread cannot be
    /// joined there): the close event follows once the callback has returned.
    void cancel();

    /// The callback for the events of this connection; set it before start/startAKSK.
    void setMessageHandler(CallBackFunction func);

    /// Dead-peer detection for the next start/startAKSK: once open, a ping after `intervalMs`
    /// without a frame from the server, and when `intervalMs + timeoutMs` pass without any
    /// (pong, reply or ping), the fail event and status TYPE_CONNECTION_FAIL. Off (no pings)
    /// unless `intervalMs` > 0.
    void setDeadPeerDetection(int intervalMs, int timeoutMs);

    /// Called on the worker thread with every server message as read, before its status is set
    /// or its event delivered (the library's own bookkeeping); set before start/startAKSK.
    void setReplyListener(std::function<void(const internal::StreamReply&)> listener);
    /// Called on the worker thread after each change of status, with the new one (the library's
    /// own bookkeeping); set before start/startAKSK.
    void setStatusListener(std::function<void(int)> listener);

    /// True in status TYPE_CONNECTION_OPEN or TYPE_SENTENCESTART, unless the recognition under
    /// way failed (recognition_failed).
    bool isOk();
    /// The service ended the recognition under way with an ERROR reply or EXCEEDED_SILENCE, and
    /// has not acknowledged a START since: whatever it still sends, the connection counts as
    /// failed for writing and for close's wait. A new connection starts without it.
    bool recognition_failed();
    /// The connection status: one of the RAsrEvent::TYPE_ codes.
    int get_status();
    /// How many START acknowledgements the server has sent on this connection so far.
    int64_t get_start_count();

    ///@{
    /// The connection's handlers, which the endpoint calls on the worker thread: the connection
    /// failed, opened, received `msg` (a null one is ignored), closed. Each delivers its event
    /// and moves the status. Called with an empty handle on a transport that was never launched,
    /// they act as if its server had done so. Building a message_ptr needs websocketpp's own
    /// headers, which a caller of on_message includes itself.
    void on_fail(connection_hdl hdl);
    void on_open(connection_hdl hdl);
    void on_message(connection_hdl hdl, message_ptr msg);
    void on_close(connection_hdl hdl);
    ///@}

  private:
    // The endpoint, the worker thread and everything they share
    // (src/transport/WebSocketClientImpl.h).
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
