#pragma once
// rasr_emulator: the recognition service on this machine, over real TLS on one port.
//
// In-process use (tests):
//   rasr_emulator::makeCertificates(dir);            // ca.pem, server.pem/.key, otherhost.pem/.key
//   rasr_emulator::Config cfg;                       // port 0 = any free port
//   cfg.certFile = dir + "/server.pem"; cfg.keyFile = dir + "/server.key";
//   cfg.accounts = {{"alice", "s3cret-pass", "example-domain", "p1"}};
//   cfg.keys = {{"test-ak", "test-sk-secret"}};
//   rasr_emulator::Emulator emu(cfg);
//   emu.start(&error);                               // listening on 127.0.0.1:emu.port()
//   ... client talks wss://127.0.0.1:PORT/v1/p1/rasr/continue-stream (CA: dir + "/ca.pem") ...
//   emu.connections(); emu.httpRequests();           // what arrived, for assertions
//   emu.stats();                                     // what it holds and queues now
//
// Endpoints (one port, TLS):
//   WebSocket  /v1/{project}/rasr/{short-stream|continue-stream|sentence-stream}
//   POST       /v3/auth/tokens                       identity v3 password method, project scope
//   POST       /v1/{project}/asr/short-audio         one-shot recognition
// Authentication: "X-Auth-Token" (a token issued here, unexpired, scoped to the path's project)
// or "Authorization: SDK-HMAC-SHA256 Access=..., SignedHeaders=..., Signature=..." recomputed
// from the request as received, with "X-Sdk-Date" within maxClockSkewSeconds. Refusals: 401 with
// {"error_code": ..., "error_msg": ...}; unknown path or mode: 404.
// Every HTTP reply other than an upgrade says "Connection: close" and ends the connection: one
// request per connection, so that keep-alive clients open a new one for the next request.
//
// Streaming replies (compact JSON):
//   {"resp_type":"START","trace_id":T}
//   {"resp_type":"RESULT","trace_id":T,"segments":[{"start_time":ms,"end_time":ms,
//       "is_final":b,"result":{"text":S,"score":x}}]}
//   {"resp_type":"EVENT","trace_id":T,"EVENT":"EXCEEDED_SILENCE"|"EXCEEDED_AUDIO"|"VOICE_END"}
//   {"resp_type":"END","trace_id":T,"reason":R}
//       R: "NORMAL" (END command), "CANCEL" (END with cancel true), or the EVENT name that
//       ended the recognition on the server's side.
//   {"resp_type":"ERROR","trace_id":T,"error_code":C,"error_msg":M}
// Every server-side ending is EVENT (+ final RESULTs where there are any) + END; the
// connection stays open and a new START opens the next recognition. An END command while no
// recognition is open is answered with END ("NORMAL"). Audio arriving after a server-side
// ending and before the next START is dropped silently; audio before the first START of a
// connection is answered with ERROR.
// Times are audio times (from the bytes received), never wall-clock times.
//
// Modes: short-stream = all audio up to END (or max_seconds) is one sentence;
// continue-stream = sentences split by vad_tail ms of silence until END;
// sentence-stream = the first sentence ends the recognition (RESULT, EVENT VOICE_END, END).
// vad_head applies before the first speech of a recognition only; vad_head 0 disables it.
//
// probe engine: a sample is silence when all of its bytes are zero (16-bit formats: the
// sample value 0; 8-bit formats: the byte 0x00), anything else is speech. A sentence's bytes
// are ALL bytes received since the previous sentence ended (or since START), leading silence
// included, up to and including the sample at which the silence run reached vad_tail ms (or
// the last byte before END / the max_seconds limit). Its text is "bytes=N crc32=XXXXXXXX"
// (zlib CRC-32 of exactly those bytes, 8 lower-case hex digits), score 1.0. Audio after the
// max_seconds limit is not counted. Interim results (interim_results "yes") carry the same
// text over the open sentence's bytes so far, after each audio message with speech in it.
//
// Error codes: see the k*Code constants below.
//
// Bounds (Config::max*): the records are two rings (see Records.h); an HTTP request's body is
// kept whole only once it is answered with a success, refused ones keep their first 1 KiB. A
// connection whose replies wait unsent beyond maxQueuedBytes (a peer that does not read), or whose
// audio waits for the decoder beyond half of maxDecoderBacklogBytes, is not read from until both
// are back under half their bound, so that TCP slows the sender down. An audio message that would
// take the decoder backlog over maxDecoderBacklogBytes is refused: not decoded, answered with ERROR
// (kBacklogCode), and the open recognition ends with it (no END; audio up to the next START is
// dropped). The jobs of a connection that has gone are dropped undecoded. When accepting fails for
// want of file descriptors, accepting pauses (50 ms, doubling up to 1 s) instead of retrying at
// once.
//
// Threads: the network threads (Config::networkThreads) run every connection, each connection's
// work in order on its own strand, different connections at the same time; the pocketsphinx
// engine decodes on its own threads (Config::decoderThreads; a connection's audio in order), so a
// slow decoder never stalls a network thread. Records and stats are exact under any number of
// threads.
// All public members are thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rasr_emulator {

struct Account {
    std::string user, password, domain, project;
};

struct KeyPair {
    std::string accessKey, secretKey;
};

enum class Engine { Probe, Pocketsphinx };

struct Faults {
    int refuseUpgradeStatus = 0;   // >0: refuse every WebSocket upgrade with this HTTP status
    int refuseUpgradeCount = 0;    // >0: ... only the first N (counted from setFaults), then accept
    bool silentHandshake = false;  // accept TCP, never answer the TLS handshake
    int closeAfterAudioMessages = 0;  // >0: close after N binary messages ...
    bool closeAbruptly = false;       // ... with a TCP reset (no close frame) instead
    int closeCode = 1000;             // close code for the clean close
    // "", "non-json", "root-array", "numeric-error-code", "segment-without-result",
    // "unknown-resp-type": the reply to every START is replaced by a message of that shape
    // (everything else stays as it would be).
    std::string badReplies;
    int replyDelayMs = 0;               // delay every reply (streaming and HTTP), order kept
    int stopReadingMs = 0;              // slow consumer: stop reading for D ms after each START
    bool wrongHostCertificate = false;  // serve a certificate issued for another host name
    bool silentAfterEnd = false;        // never answer END (neither final results nor END)
    // Repeated drops at seeded random points: every connection draws, from dropSeed and its
    // number, a count in [dropAfterMin, dropAfterMax] of audio messages and one of dropKinds
    // (comma-separated: "clean" close 1000, "reset" TCP reset, "error" an ERROR reply then a
    // clean close, "silent" nothing read or answered any more, pings included, TCP kept open).
    // Off while dropAfterMax is 0; closeAfterAudioMessages wins when both are set.
    int dropAfterMin = 0, dropAfterMax = 0;
    uint32_t dropSeed = 1;
    std::string dropKinds = "clean,reset,error,silent";
    // A flood on top of the replies: from each START reply to the END reply of its recognition
    // (or the connection's end), extra replies of the shape floodReplies names: "result" (an
    // interim RESULT whose text is "flood N") or "unknown-resp-type" (a well-formed reply of a
    // type no client knows, {"resp_type":"FLOOD","trace_id":T,"seq":N}); N counts from 1 on each
    // connection. The replies of the recognition itself keep their place among them. "": none.
    std::string floodReplies;
    // ... this many a second; 0: as fast as the client takes them (unsent replies kept near a
    // quarter of Config::maxQueuedBytes, under the back-pressure bound).
    int floodPerSecond = 0;
    // The close of closeAfterAudioMessages (or closeAtEnd) comes this many ms after what set it
    // off, the connection not read meanwhile: what the client still sends piles up in its own
    // queues, and the close finds it in the middle of draining them. A clean close then reads
    // (and drops) that backlog on its way to the client's closing frame.
    int closeStallMs = 0;
    // An END command is answered by that close (closeAbruptly: a reset; else closeCode) instead
    // of final results and END.
    bool closeAtEnd = false;
};

struct Config {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 0;                                // 0 = pick a free one
    std::string certFile, keyFile;                    // PEM server certificate (chain) and key
    std::string wrongHostCertFile, wrongHostKeyFile;  // used by Faults::wrongHostCertificate
    std::vector<Account> accounts;
    std::vector<KeyPair> keys;
    Engine engine = Engine::Probe;
    std::string modelDir = "/usr/share/pocketsphinx/model/en-us";
    int idleTimeoutMs = 60000;  // no message received for this long: close (1000, "idle timeout")
    int tokenLifetimeSeconds = 3600;
    int maxClockSkewSeconds = 900;  // X-Sdk-Date window
    // Adds "send_mono_ns" (CLOCK_MONOTONIC, ns, taken just before the frame is queued) to
    // RESULT replies.
    bool stampSendTime = false;
    Faults faults;
    bool trace = false;        // log every header (secrets masked), text message and size
    bool logRequests = false;  // one line per connection and per HTTP request
    // Where log lines go; empty = stderr. Lines never hold a password, secret key or token.
    std::function<void(const std::string&)> logSink;
    int decoderThreads = 0;  // pocketsphinx worker threads; 0 = min(4, hardware threads)
    int networkThreads = 0;  // threads running the connections; 0 = min(8, hardware threads)
    // WebSocket connections the first network thread takes before the next one gets any, and so
    // on; once every thread has as many, a new one goes to the thread with the fewest. A busier
    // thread handles more connections per wakeup, at less CPU per message than the same streams
    // spread thinly; 250 real-time streams keep one at about a sixth of a core, which leaves it
    // room for the handshakes of a burst. 0: always to the thread with the fewest.
    size_t connectionsPerNetworkThread = 250;
    size_t maxRecords = 10000;                        // per kind (connections, HTTP requests)
    size_t maxRecordBytes = size_t(64) << 20;         // both kinds together
    size_t maxQueuedBytes = size_t(1) << 20;          // unsent replies per connection
    size_t maxDecoderBacklogBytes = size_t(1) << 20;  // per connection (pocketsphinx)
};

struct ConnectionRecord {     // one per WebSocket connection (also refused upgrades)
    std::string requestLine;  // e.g. "GET /v1/p/rasr/short-stream HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::vector<std::string> texts;                            // every text message, byte for byte
    std::vector<size_t> binarySizes;                           // size of every binary message
    int upgradeStatus = 0;                                     // 101, or the refusal's HTTP status
    int closeCode = -1;  // the close code the client sent (1006: the link broke without one)
    std::string closeReason;
    bool closed = false;         // true once the connection is over (at once for refused upgrades)
    size_t messagesNotKept = 0;  // arrived after the record reached maxRecordBytes
};

struct HttpRecord {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // whole once accepted; its first 1 KiB before the reply and if refused
    size_t bodySize = 0;  // the body's length as received
    int status = 0;       // 0 until the reply is sent
};

// What the emulator holds and queues, for tests that check that it stays bounded.
struct Stats {
    size_t recordBytes = 0;              // held by the records (counted against maxRecordBytes)
    size_t queuedBytes = 0;              // unsent replies, all connections, now
    size_t peakQueuedBytes = 0;          // the most one connection has had unsent (behind the
                                         // write in flight)
    size_t decoderBacklogBytes = 0;      // waiting for the decoder, all connections, now
    size_t peakDecoderBacklogBytes = 0;  // the most one connection has had waiting
    uint64_t readPauses = 0;             // times a connection stopped being read (back-pressure)
    uint64_t backlogRefusals = 0;        // audio messages refused for the decoder backlog
    uint64_t acceptPauses = 0;           // accept failures (no descriptors) waited out
};

// error_code values in replies
inline constexpr const char* kBadMessageCode = "RASR.0001";    // not JSON / unknown command
inline constexpr const char* kBadConfigCode = "RASR.0002";     // START settings invalid
inline constexpr const char* kNoStartCode = "RASR.0003";       // audio before START
inline constexpr const char* kAlreadyOpenCode = "RASR.0004";   // START while one is open
inline constexpr const char* kUnsupportedCode = "RASR.0005";   // format not for this engine
inline constexpr const char* kEngineCode = "RASR.0006";        // recogniser failure
inline constexpr const char* kBacklogCode = "RASR.0007";       // audio faster than decoding
inline constexpr const char* kBadRequestCode = "RASR.0400";    // HTTP body malformed
inline constexpr const char* kAuthCode = "RASR.0401";          // authentication failed
inline constexpr const char* kNotFoundCode = "RASR.0404";      // no such endpoint
inline constexpr const char* kMethodCode = "RASR.0405";        // wrong HTTP method
inline constexpr const char* kIamBadRequestCode = "IAM.0400";  // token request malformed
inline constexpr const char* kIamAuthCode = "IAM.0401";        // wrong credentials

class Emulator {
  public:
    explicit Emulator(Config config);
    ~Emulator();  // stops
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool start(std::string* error = nullptr);  // listening when it returns true
    void stop();
    uint16_t port() const;
    std::vector<ConnectionRecord> connections() const;  // snapshot
    std::vector<HttpRecord> httpRequests() const;       // snapshot
    Stats stats() const;                                // snapshot
    // For tests: a token for `user` (scoped to its account's project); lifetime <= 0 gives a
    // token that has already expired. Empty when the user is unknown.
    std::string issueToken(const std::string& user, int lifetimeSeconds);
    void setFaults(const Faults&);  // takes effect for new connections/requests
    Faults faults() const;

    class Impl;

  private:
    std::unique_ptr<Impl> mImpl;
};

// Throwaway CA + server certificate for localhost, 127.0.0.1, ::1 (SAN DNS + IP), plus a
// certificate for another host name ("wrong-host.invalid") signed by the same CA. Files:
// ca.pem, server.pem, server.key, otherhost.pem, otherhost.key (keys mode 0600).
// `extraIps`: further IP addresses the server certificate is valid for (a test's own network
// namespace, say).
bool makeCertificates(const std::string& dir, std::string* error = nullptr,
                      const std::vector<std::string>& extraIps = {});

// zlib CRC-32 as the probe engine computes it, for tests.
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);

}  // namespace rasr_emulator
