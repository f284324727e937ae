/** @file
 * The library's C interface: opaque handles for the streaming client, the HTTP client, the
 * signer and the shared runtime, and the control of the library's log, for C programs and for the
 * languages that bind to C (Python, Go, Rust, C#, Swift).
 *
 * Rules that hold for every function:
 * - A function that returns a rasr_status returns RASR_OK or the reason it failed; then
 *   rasr_last_error() and its companions describe the failure for the calling thread. Getters
 *   return a neutral value (0, "", NULL) for a NULL handle. No C++ exception ever leaves a
 *   function of this header.
 * - Strings are NUL-terminated byte strings; the library converts no character encoding. A string
 *   returned through a `char**` belongs to the caller, who frees it with rasr_string_free.
 * - A handle is freed with its own _free function, which accepts NULL.
 * - Secrets (secret key, password, token) never reach an error text.
 *
 * Versioned with the library: the symbols live in libvessik_speech.so and follow its SONAME.
 * Later versions add functions and enumerators; existing ones keep their meaning. */
#ifndef VESSIK_SPEECH_SPEECH_C_H
#define VESSIK_SPEECH_SPEECH_C_H

#include <stddef.h>
#include <stdint.h>

#include <vessik/speech/Export.h>

#ifdef __cplusplus
extern "C" {
#endif

/** What a function of this interface returns: RASR_OK, or why it failed. */
typedef enum rasr_status {
    /** success */
    RASR_OK = 0,
    RASR_ERR_INVALID_ARGUMENT = 1, /**< a NULL handle or pointer, or a value the call refuses */
    RASR_ERR_STATE = 2,            /**< the call does not fit the handle's state */
    RASR_ERR_CONNECT = 3,          /**< the streaming connection failed or closed before opening */
    RASR_ERR_TIMEOUT = 4,          /**< the bound given to a waiting call passed */
    RASR_ERR_CLOSED = 5,           /**< the stream is closed and every event was taken */
    RASR_ERR_TRANSFER = 6,         /**< an HTTP transfer failed: no reply came (see run.log) */
    RASR_ERR_AUTH = 7,             /**< the service refused the credentials (HTTP 401 or 403) */
    RASR_ERR_SERVICE = 8,          /**< the service answered with another error */
    RASR_ERR_REPLY = 9,            /**< a reply that could not be read */
    /** an allocation failed */
    RASR_ERR_NO_MEMORY = 10,
    /** a fault of the library itself (see rasr_last_error) */
    RASR_ERR_INTERNAL = 11,
    RASR_ERR_RESOURCE = 12 /**< the system refused a resource: a thread could not be created */
} rasr_status;

/** The library's version, "MAJOR.MINOR.PATCH". */
VESSIK_SPEECH_API const char* rasr_version(void);

/** @{ */
/** The calling thread's last failure: a text (never NULL, "" after success), the HTTP status of
 * the reply that caused it (0 when none), and the service's error code ("" when none). Valid
 * until the thread's next call into this interface other than these three. */
VESSIK_SPEECH_API const char* rasr_last_error(void);
VESSIK_SPEECH_API long rasr_last_error_http_status(void);
VESSIK_SPEECH_API const char* rasr_last_error_service_code(void);
/** @} */
/** Why the connection behind the last failure could not be made (RASR_FAILURE_), when the
 * failure came from a fail event's reason; RASR_FAILURE_NONE otherwise. */
VESSIK_SPEECH_API int rasr_last_error_failure_kind(void);

/** Frees a string the library returned through a `char**`; NULL is ignored. */
VESSIK_SPEECH_API void rasr_string_free(char* text);

/* ---- Events ------------------------------------------------------------------------------ */

/** @{ */
/** Event types: the values of RAsrEvent's TYPE_ codes. */
#define RASR_EVENT_CONNECTION_OPEN 1
#define RASR_EVENT_SENTENCE_START 2 /**< START acknowledged; also results and service errors */
#define RASR_EVENT_SENTENCE_END 3
#define RASR_EVENT_CONNECTION_FAIL 4
#define RASR_EVENT_CONNECTION_CLOSE 5
/** @} */

/** What an event carries, read from it once when it is made. */
#define RASR_KIND_STATUS 0  /**< open, START acknowledged, end, close: no text of interest */
#define RASR_KIND_RESULT 1  /**< one or more segments: rasr_event_segment_* */
#define RASR_KIND_FAILURE 2 /**< a service error, a failed connection or an unreadable message */

/** One event of a stream (opaque): its type, kind, text and the parts a result or failure
 * carries. Owned by whoever received it, until rasr_event_free. */
typedef struct rasr_event rasr_event;

/** The event's type (RASR_EVENT_). */
VESSIK_SPEECH_API int rasr_event_type(const rasr_event* event);
/** 0 for ordinary events, 1 for failure reports of the connection. */
VESSIK_SPEECH_API int rasr_event_code(const rasr_event* event);
/** The event's text as the library delivered it; `length` (may be NULL) receives its size. */
VESSIK_SPEECH_API const char* rasr_event_message(const rasr_event* event, size_t* length);
/** What the event carries (RASR_KIND_). */
VESSIK_SPEECH_API int rasr_event_kind(const rasr_event* event);
/** The number of segments of a RASR_KIND_RESULT event; 0 for other kinds. */
VESSIK_SPEECH_API size_t rasr_event_segment_count(const rasr_event* event);
/** @{ */
/** Segment `index` (below the count): its text (NULL out of range) and whether it is final. */
VESSIK_SPEECH_API const char* rasr_event_segment_text(const rasr_event* event, size_t index,
                                                      size_t* length);
VESSIK_SPEECH_API int rasr_event_segment_is_final(const rasr_event* event, size_t index);
/** @} */
/** @{ */
/** The failure detail of a RASR_KIND_FAILURE event: the service's error code ("" for a failure of
 * the connection itself) and its message; both "" for other kinds. */
VESSIK_SPEECH_API const char* rasr_event_error_code(const rasr_event* event);
VESSIK_SPEECH_API const char* rasr_event_error_message(const rasr_event* event);
/** @} */
/** The reply's trace id ("" when it had none). */
VESSIK_SPEECH_API const char* rasr_event_trace_id(const rasr_event* event);
/** @{ */
/** Segment `index`: its start and end (ms from the recognition's start) and its score. Each
 * returns 1 and stores the value in `out` when the segment carried it, 0 otherwise (also out of
 * range); `out` may be NULL. */
VESSIK_SPEECH_API int rasr_event_segment_start_ms(const rasr_event* event, size_t index,
                                                  long long* out);
VESSIK_SPEECH_API int rasr_event_segment_end_ms(const rasr_event* event, size_t index,
                                                long long* out);
VESSIK_SPEECH_API int rasr_event_segment_score(const rasr_event* event, size_t index, double* out);
/** @} */

/** A reply event of a recognition (START, a result, END, a service error): where that recognition
 * began on the stream's own clock, in ms since the first byte written to the stream, across
 * rebuilds, replays and new recognitions; a segment's stream time is this plus its start or end.
 * Returns 1 and stores it in `out` (may be NULL); 0 for other events, and when the recognition's
 * times cannot be mapped onto the stream (continuity let audio go within it). */
VESSIK_SPEECH_API int rasr_event_stream_offset_ms(const rasr_event* event, long long* out);

/** @{ */
/** Why a connection could not be made, as a fail event carries it. */
#define RASR_FAILURE_NONE 0    /**< not a fail event, or one without a reason (a reply not JSON) */
#define RASR_FAILURE_UNKNOWN 1 /**< none of the kinds below: see the failure text */
#define RASR_FAILURE_HTTP_REFUSED 2     /**< the service refused the upgrade: see the HTTP status */
#define RASR_FAILURE_TLS_VERIFICATION 3 /**< the service's certificate was not accepted */
#define RASR_FAILURE_TLS 4              /**< the TLS handshake failed for another reason */
#define RASR_FAILURE_NAME_NOT_RESOLVED 5
#define RASR_FAILURE_CONNECTION_REFUSED 6
#define RASR_FAILURE_UNREACHABLE 7
#define RASR_FAILURE_TIMED_OUT 8
#define RASR_FAILURE_RESET 9
#define RASR_FAILURE_PROXY_REFUSED 10 /**< the proxy refused the tunnel: see the HTTP status */
/** @} */

/** @{ */
/** The fail event's reason: its kind (RASR_FAILURE_), the refusal's HTTP status (0 when none),
 * the service's error code from the refusal ("" when none) and a text fit to show to a user ("").
 */
VESSIK_SPEECH_API int rasr_event_failure_kind(const rasr_event* event);
VESSIK_SPEECH_API long rasr_event_failure_http_status(const rasr_event* event);
VESSIK_SPEECH_API const char* rasr_event_failure_service_code(const rasr_event* event);
VESSIK_SPEECH_API const char* rasr_event_failure_text(const rasr_event* event);
/** @} */
/** @{ */
/** A RASR_EVENT_CONNECTION_CLOSE event's WebSocket close code and reason, as the service's close
 * frame carried them: 1000 for a normal end, 1006 and "" when the connection broke off without a
 * close frame. 0 and "" for other events, and for a close the library delivered itself while no
 * connection was open (after a cancel, for one). */
VESSIK_SPEECH_API int rasr_event_close_code(const rasr_event* event);
VESSIK_SPEECH_API const char* rasr_event_close_reason(const rasr_event* event);
/** @} */
/** 1 for a close event of a close the library began (rasr_stream_close, once it has waited for
 * the recognition's end, or rasr_stream_cancel), and for a close or fail event after a cancel: an
 * end the application asked for. 0 otherwise: a close or fail event with 0 before the
 * recognition's end (RASR_EVENT_SENTENCE_END) means that the recognition was lost. */
VESSIK_SPEECH_API int rasr_event_closed_by_client(const rasr_event* event);
/** Frees an event; NULL is ignored. */
VESSIK_SPEECH_API void rasr_event_free(rasr_event* event);

/* ---- Streaming recognition ---------------------------------------------------------------- */

/** @{ */
/** The stream modes: the last path segment of the recognition endpoint ("short-stream",
 * "continue-stream", "sentence-stream"). */
#define RASR_MODE_SHORT 0
#define RASR_MODE_CONTINUE 1
#define RASR_MODE_SENTENCE 2
/** @} */

/** One real-time recognition stream (opaque): its settings, connection and events. */
typedef struct rasr_stream rasr_stream;
/** Threads that many streams share (opaque; see rasr_runtime_new). */
typedef struct rasr_runtime rasr_runtime;

/** Called on the connection's worker thread with an event that the callback then owns: it frees
 * it with rasr_event_free, now or later, on any thread. The callback must not call
 * rasr_stream_close, rasr_stream_write, rasr_stream_start or rasr_stream_free of its stream. */
typedef void (*rasr_event_callback)(rasr_event* event, void* user);

/** `key` names the stream in every log line. */
VESSIK_SPEECH_API rasr_status rasr_stream_new(const char* key, rasr_stream** out);
/** Closes the connection at once (no wait for final results), joins its thread, frees the handle
 * and every event still queued. In a child of fork, a stream the parent made is left behind as
 * copied (a parent thread may have held its locks): freeing it frees nothing, and every other
 * call on it fails with RASR_ERR_STATE; make a new stream in the child. */
VESSIK_SPEECH_API void rasr_stream_free(rasr_stream* stream);

/** @{ */
/** Credentials, project, service host ("wss://HOST[:PORT]") and mode (RASR_MODE_). */
VESSIK_SPEECH_API rasr_status rasr_stream_init_token(rasr_stream* stream, const char* token,
                                                     const char* project, const char* service_host,
                                                     int mode);
VESSIK_SPEECH_API rasr_status rasr_stream_init_keys(rasr_stream* stream, const char* access_key,
                                                    const char* secret_key, const char* project,
                                                    const char* service_host, int mode);
/** @} */
/** The recognition settings; NULL for any of them means "DEFAULT". */
VESSIK_SPEECH_API rasr_status rasr_stream_set_config(rasr_stream* stream, const char* audio_format,
                                                     const char* property, const char* add_punc,
                                                     const char* vad_head, const char* vad_tail,
                                                     const char* max_seconds,
                                                     const char* interim_results);
/** PEM bundle of trusted roots; NULL or "" for the platform's defaults. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_ca_file(rasr_stream* stream, const char* path);
/** The send queue's bound for the connections made from now on; 0 restores the default. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_max_queued_bytes(rasr_stream* stream, size_t bytes);
/** Where events go: `callback` with `user`, or with a NULL callback (the default) into the
 * stream's own queue, read by rasr_stream_next_event. Set it before rasr_stream_start. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_callback(rasr_stream* stream,
                                                       rasr_event_callback callback, void* user);

/** The HTTP proxy that the connections made from now on (rebuilds included) tunnel through,
 * "http://[user:password@]host[:port]"; NULL or "" for direct connections (the default). The
 * environment's proxy variables are never read. RASR_ERR_INVALID_ARGUMENT, and the setting
 * unchanged, for a malformed URL. A proxy that refuses the tunnel gives a
 * RASR_EVENT_CONNECTION_FAIL event. The credentials never reach the log or an error text. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_proxy(rasr_stream* stream, const char* url);
/** Runs the connections made from now on (rebuilds included) on `runtime`'s shared threads
 * instead of a worker thread each; NULL goes back to that default. The stream keeps what it needs
 * of the runtime, so the runtime handle may be freed at any time after this call. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_runtime(rasr_stream* stream, rasr_runtime* runtime);

/** Launches the connection with the credentials that init chose. RASR_ERR_RESOURCE when the
 * system refused the connection a thread of its own (a stream without a runtime). */
VESSIK_SPEECH_API rasr_status rasr_stream_start(rasr_stream* stream);
/** Waits at most `timeout_ms` (negative: no bound) until the connection launched last is ready
 * for audio: open, and its first recognition opened (START sent and acknowledged). RASR_OK;
 * RASR_ERR_SERVICE when the service refused the recognition (its error code and message in
 * rasr_last_error_service_code and rasr_last_error); RASR_ERR_AUTH when it refused the
 * connection's credentials (HTTP 401 or 403); RASR_ERR_CONNECT when the connection failed or
 * closed first (for a failed connection its reason: rasr_last_error, the HTTP status of a refusal
 * and rasr_last_error_failure_kind); RASR_ERR_CLOSED after close or interrupt; RASR_ERR_TIMEOUT.
 * Audio written before the connection is open is dropped, so an application that must not lose its
 * first pieces waits here after rasr_stream_start. */
VESSIK_SPEECH_API rasr_status rasr_stream_wait_ready(rasr_stream* stream, int timeout_ms);
/** One piece of audio; never blocks. A piece that finds the connection unusable is dropped and the
 * connection repaired, as RAsrClient::writeAudio does. */
VESSIK_SPEECH_API rasr_status rasr_stream_write(rasr_stream* stream, const void* data,
                                                size_t length);
/** Sends END: the service then ends the recognition with its final results. */
VESSIK_SPEECH_API rasr_status rasr_stream_end(rasr_stream* stream);
/** Waits (at most 20 s) for the recognition to end, closes the connection and joins its thread.
 * Any thread may call it, also while another waits in rasr_stream_next_event, which then returns
 * the events left and RASR_ERR_CLOSED. Afterwards start, write and end return RASR_ERR_STATE. */
VESSIK_SPEECH_API rasr_status rasr_stream_close(rasr_stream* stream);
/** Abandons the recognition now: the service is told to drop it, the connection closes and its
 * close event is delivered before this returns (within tens of milliseconds). Any thread may
 * call it, also while another is in rasr_stream_write or rasr_stream_close. Afterwards
 * rasr_stream_write and rasr_stream_end return RASR_ERR_STATE until a new rasr_stream_start;
 * rasr_stream_close and rasr_stream_free return at once. */
VESSIK_SPEECH_API rasr_status rasr_stream_cancel(rasr_stream* stream);
/** Wakes the threads waiting in rasr_stream_next_event or rasr_stream_wait_ready of this stream;
 * from now on both return RASR_ERR_CLOSED at once. Does not wait and leaves the connection as it
 * is. For freeing a stream that other threads still wait on: interrupt, let them return, free. */
VESSIK_SPEECH_API rasr_status rasr_stream_interrupt(rasr_stream* stream);
/** Audio and commands not yet gone to the network, in bytes. */
VESSIK_SPEECH_API size_t rasr_stream_queued_bytes(rasr_stream* stream);
/** The next queued event (the caller owns it), waiting at most `timeout_ms` (negative: no bound):
 * RASR_OK, RASR_ERR_TIMEOUT, or RASR_ERR_CLOSED once the stream is closed and its queue empty.
 * The queue holds at most 65536 events; events beyond that are dropped and counted. */
VESSIK_SPEECH_API rasr_status rasr_stream_next_event(rasr_stream* stream, int timeout_ms,
                                                     rasr_event** out);
/** Events dropped because the queue was full. */
VESSIK_SPEECH_API size_t rasr_stream_dropped_events(rasr_stream* stream);

/** The continuity policy: the stream keeps its audio through connects, drops and rebuilds
 * instead of dropping the pieces that find the connection unusable, and after a loss sends the
 * audio that no final result covered yet again into the new recognition. Fill it with
 * rasr_continuity_options_init, then change the members you need: later versions add members at
 * the end, and `size` tells the library which ones a caller knows. */
typedef struct rasr_continuity_options {
    size_t size;                  /**< sizeof(rasr_continuity_options), set by the init below */
    uint32_t buffer_ms;           /**< audio held at most (unsent plus not yet final), in ms,
                                     from 1000 to 3600000 */
    uint32_t backoff_initial_ms;  /**< first wait between failing rebuilds; doubles from here */
    uint32_t backoff_max_ms;      /**< the longest wait between failing rebuilds */
    uint32_t ping_interval_ms;    /**< a ping after this long without a frame; 0: no pings */
    uint32_t ping_timeout_ms;     /**< then this long more without one: the connection failed */
    uint32_t reserved;            /**< 0; keeps the next member past the first version's size,
                                     whose padding a caller of that version does not set */
    uint32_t max_futile_rebuilds; /**< connections in a row that end before any final result (and
                                     before they lived 10 s) after which the stream stops
                                     rebuilding: a RASR_EVENT_CONNECTION_FAIL names the reason,
                                     and rasr_stream_start tries again; 0: never give up. A
                                     `size` that ends before it: 8 */
} rasr_continuity_options;

/** The policy's defaults: 30 s of audio, rebuilds spaced 100 ms doubling up to 10 s, a ping after
 * 5 s of silence and 5 s more for an answer, giving up after 8 futile rebuilds. Inline, so that
 * `size` is the caller's. */
static inline void rasr_continuity_options_init(rasr_continuity_options* options) {
    if (options == NULL) return;
    options->size = sizeof(rasr_continuity_options);
    options->buffer_ms = 30000;
    options->backoff_initial_ms = 100;
    options->backoff_max_ms = 10000;
    options->ping_interval_ms = 5000;
    options->ping_timeout_ms = 5000;
    options->reserved = 0;
    options->max_futile_rebuilds = 8;
}

/** What the policy did on one stream so far, in bytes of audio unless named otherwise; all zero
 * without it. */
typedef struct rasr_continuity_stats {
    uint64_t written;    /**< handed to rasr_stream_write */
    uint64_t sent;       /**< handed to a connection, replays included */
    uint64_t replayed;   /**< sent again into a new recognition after a loss */
    uint64_t discarded;  /**< never sent: the buffer was full */
    uint64_t unreplayed; /**< sent once, then let go unconfirmed to make room */
    uint64_t replays;    /**< recognitions that began with a replay */
    uint64_t rebuilds;   /**< new connections the policy built */
    uint64_t held;       /**< held now: not yet sent, or sent and not yet final */
    uint64_t unsent;     /**< of those, not yet sent */
} rasr_continuity_stats;

/** Switches the policy on for this stream, kept across rebuilds; before the first
 * rasr_stream_start (RASR_ERR_STATE after it). NULL, a `size` that does not cover the members
 * up to ping_timeout_ms, or a buffer_ms out of its range: RASR_ERR_INVALID_ARGUMENT, nothing
 * changed. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_continuity(rasr_stream* stream,
                                                         const rasr_continuity_options* options);
/** Fills `out` with the policy's counters; any thread, at any time until rasr_stream_free. */
VESSIK_SPEECH_API rasr_status rasr_stream_continuity_stats(rasr_stream* stream,
                                                           rasr_continuity_stats* out);

/** How full the policy's buffer is. A source that can wait (a file) writes a piece only while
 * `room` covers it, and then loses nothing however fast it writes; a source that cannot (a
 * microphone) learns from `discard_episodes` that audio is being let go. Set `size` to
 * sizeof(rasr_continuity_buffer) first: later versions add members at the end. */
typedef struct rasr_continuity_buffer {
    size_t size;               /**< sizeof(rasr_continuity_buffer), set by the caller */
    uint64_t room;             /**< bytes that can still be written before the oldest goes */
    uint64_t discard_episodes; /**< times the buffer began letting audio go (discarded or
                                  unreplayed grew): grows at the first loss of each episode */
    uint32_t discarding;       /**< 1: the last piece written made the buffer let audio go */
} rasr_continuity_buffer;

/** Fills `out` (all zero without the policy); any thread, at any time until rasr_stream_free.
 * NULL or a `size` smaller than the first version's: RASR_ERR_INVALID_ARGUMENT. */
VESSIK_SPEECH_API rasr_status rasr_stream_continuity_buffer(rasr_stream* stream,
                                                            rasr_continuity_buffer* out);

/** Whether the policy gave up rebuilding (see max_futile_rebuilds). Set `size` to
 * sizeof(rasr_continuity_repairs) first: later versions add members at the end. */
typedef struct rasr_continuity_repairs {
    size_t size;              /**< sizeof(rasr_continuity_repairs), set by the caller */
    uint64_t futile_rebuilds; /**< connections in a row that ended before any final result */
    uint32_t gave_up;         /**< 1: max_futile_rebuilds was reached; no rebuild until
                                 rasr_stream_start */
} rasr_continuity_repairs;

/** Fills `out` (all zero without the policy); any thread, at any time until rasr_stream_free.
 * NULL or a `size` smaller than the first version's: RASR_ERR_INVALID_ARGUMENT. */
VESSIK_SPEECH_API rasr_status rasr_stream_continuity_repairs(rasr_stream* stream,
                                                             rasr_continuity_repairs* out);

/* ---- Token source ------------------------------------------------------------------------- */

/** @{ */
/** Identity tokens from the token URL `token_url` (password method, scoped to `project`), fetched
 * when first needed and again before the one held expires, over HTTPS verified against the PEM
 * bundle `ca_file` (NULL or "": the platform's defaults). The password stays in the handle and
 * never reaches the log or an error text. */
typedef struct rasr_token_source rasr_token_source;
VESSIK_SPEECH_API rasr_status rasr_token_source_new(const char* token_url, const char* user,
                                                    const char* password, const char* domain,
                                                    const char* project, const char* ca_file,
                                                    rasr_token_source** out);
VESSIK_SPEECH_API void rasr_token_source_free(rasr_token_source* source);
/** @} */
/** Every connection the stream makes from now on (rebuilds included) takes a fresh token from
 * `source`, asked on the connection's thread, instead of the token given to init (which stays
 * the fallback when the source has none); NULL goes back to that. The stream keeps what it needs
 * of the source, so the handle may be freed at any time after this call. */
VESSIK_SPEECH_API rasr_status rasr_stream_set_token_source(rasr_stream* stream,
                                                           rasr_token_source* source);

/* ---- Signing ------------------------------------------------------------------------------- */

/** Signs requests with an access key and a secret key (opaque); the secret key never reaches the
 * log or an error text. */
typedef struct rasr_signer rasr_signer;

/** A signer for `access_key` and `secret_key`. */
VESSIK_SPEECH_API rasr_status rasr_signer_new(const char* access_key, const char* secret_key,
                                              rasr_signer** out);
/** Frees a signer; NULL is ignored. */
VESSIK_SPEECH_API void rasr_signer_free(rasr_signer* signer);
/** Signs a request to `url` ("https://HOST[:PORT]/PATH[?QUERY]") with `body`, carrying the
 * header "Content-Type: <content_type>" unless it is NULL. `headers_out` receives the headers to
 * send, one "Name: value" line each, each line ending in "\r\n". */
VESSIK_SPEECH_API rasr_status rasr_signer_sign(rasr_signer* signer, const char* method,
                                               const char* url, const void* body, size_t length,
                                               const char* content_type, char** headers_out);

/* ---- HTTP: identity token and one-shot recognition ------------------------------------------ */

/** An HTTPS client for identity tokens and one-shot recognition (opaque), with the time and size
 * bounds of RAsrHttpClient. */
typedef struct rasr_http rasr_http;

/** A client with the default bounds and the platform's trusted roots. */
VESSIK_SPEECH_API rasr_status rasr_http_new(rasr_http** out);
/** Frees a client; NULL is ignored. */
VESSIK_SPEECH_API void rasr_http_free(rasr_http* http);
/** PEM bundle of trusted roots for this client's transfers; NULL or "" for the platform's defaults.
 */
VESSIK_SPEECH_API rasr_status rasr_http_set_ca_file(rasr_http* http, const char* path);
/** The HTTP proxy of this client's later transfers, "http://[user:password@]host[:port]"; NULL or
 * "" for direct transfers (the default). Every transfer tunnels through it with CONNECT; the
 * environment's proxy variables are never read. RASR_ERR_INVALID_ARGUMENT, and the setting
 * unchanged, for a malformed URL. */
VESSIK_SPEECH_API rasr_status rasr_http_set_proxy(rasr_http* http, const char* url);
/** The time limit of each call as a whole, in ms (default 600000); 0 or less restores the default.
 */
VESSIK_SPEECH_API rasr_status rasr_http_set_call_timeout_ms(rasr_http* http, long milliseconds);
/** The most a reply may hold, in bytes: the body of a token reply (default 4 MiB), the body of a
 * recognition reply, and all header lines of one call (default 128 KiB); 0 restores a bound's
 * default. A reply over a bound fails the call. */
VESSIK_SPEECH_API rasr_status rasr_http_set_reply_limits(rasr_http* http, size_t identity_body,
                                                         size_t recognition_body,
                                                         size_t header_bytes);
/** An identity token from the token URL `url` (password method, scoped to `project`). */
VESSIK_SPEECH_API rasr_status rasr_http_get_token(rasr_http* http, const char* url,
                                                  const char* user, const char* password,
                                                  const char* domain, const char* project,
                                                  char** token_out);
/** @{ */
/** One-shot recognition: POSTs the JSON `body` to `url` with the token (NULL or "": none), or
 * signed by `signer`; `text_out` receives the transcript. A refusal or error of the service
 * returns RASR_ERR_AUTH or RASR_ERR_SERVICE with its HTTP status, code and message. */
VESSIK_SPEECH_API rasr_status rasr_http_recognize_token(rasr_http* http, const char* url,
                                                        const char* token, const void* body,
                                                        size_t length, char** text_out);
VESSIK_SPEECH_API rasr_status rasr_http_recognize_signed(rasr_http* http, const char* url,
                                                         rasr_signer* signer, const void* body,
                                                         size_t length, char** text_out);
/** @} */

/** @{ */
/** A JSON POST of `body` to `url` with the token (NULL or "": none), or signed by `signer`. RASR_OK
 * when a reply came, whatever its status: `http_status` receives the status and `body_out` the
 * reply body. RASR_ERR_TRANSFER when none came. */
VESSIK_SPEECH_API rasr_status rasr_http_post_json_token(rasr_http* http, const char* url,
                                                        const char* token, const void* body,
                                                        size_t length, long* http_status,
                                                        char** body_out);
VESSIK_SPEECH_API rasr_status rasr_http_post_json_signed(rasr_http* http, const char* url,
                                                         rasr_signer* signer, const void* body,
                                                         size_t length, long* http_status,
                                                         char** body_out);
/** @} */

/* ---- Shared runtime -------------------------------------------------------------------------- */

/** A small pool of threads, each running an event loop, that many streams share
 * (rasr_stream_set_runtime); each connection is pinned to one loop. The events of one stream
 * still arrive in order and never two at once; events of different streams may arrive at the
 * same time on any of the runtime's threads. A callback that blocks holds its own thread: the
 * other streams of its loop wait until a spare thread takes them over (after about 25-50 ms).
 * Audio written to a stream on a runtime is sent by its loop at most 5 ms later, so that one
 * wake-up carries the audio of many streams. `threads` 0 picks the default: up to 4, never more
 * than the machine's cores. Freeing the handle while streams run on it leaves them running; the
 * threads end once the last of their connections has ended. RASR_ERR_RESOURCE, and `*out`
 * unchanged, when the system refuses one of the threads (a pids or process limit, no address
 * space for its stack); the threads already started have ended by then. A runtime belongs to
 * the process that made it: in a child of fork, which has none of its threads, freeing it (or a
 * stream whose connection was on it) returns at once and leaves the parent's state behind
 * unfreed, a stream started there on it fails (make a new runtime in the child), and the
 * parent's streams are not affected. */
VESSIK_SPEECH_API rasr_status rasr_runtime_new(unsigned threads, rasr_runtime** out);
/** Frees the handle; streams on the runtime keep running (see rasr_runtime_new). NULL is ignored.
 */
VESSIK_SPEECH_API void rasr_runtime_free(rasr_runtime* runtime);
/** The number of threads that run the runtime's connections; 0 for NULL. */
VESSIK_SPEECH_API unsigned rasr_runtime_threads(const rasr_runtime* runtime);

/* ---- The library's log ------------------------------------------------------------------------
 */

/** @{ */
/** Levels: the lines of a level below the chosen one are dropped; RASR_LOG_OFF drops them all. */
#define RASR_LOG_TRACE 0
#define RASR_LOG_DEBUG 1
#define RASR_LOG_INFO 2
#define RASR_LOG_WARN 3
#define RASR_LOG_ERROR 4
#define RASR_LOG_CRITICAL 5
#define RASR_LOG_OFF 6
/** @} */

/** Receives one line: its level and its text ("unit:function:line message", without the process,
 * thread, time and level columns of the file), `length` bytes, NUL-terminated, valid during the
 * call only. Called on whatever thread logs, one line at a time, under the log's lock: it must
 * return quickly and must not call into this library. */
typedef void (*rasr_log_sink)(int level, const char* text, size_t length, void* user);

/** Where the log goes. Fill it with rasr_log_options_init, then change the members you need:
 * later versions add members at the end, and `size` tells the library which ones a caller knows. */
typedef struct rasr_log_options {
    size_t size;          /**< sizeof(rasr_log_options), set by rasr_log_options_init */
    const char* file;     /**< the log file; NULL or "" for none. Copied by the call */
    int level;            /**< RASR_LOG_ */
    size_t max_file_size; /**< the size at which the file rotates; 0: the default (10 MiB) */
    size_t max_files;     /**< rotated files kept (at most 200000) */
    rasr_log_sink sink;   /**< NULL: none */
    void* sink_user;      /**< handed to `sink` */
    int also_to_file;     /**< with a sink: also write the file */
} rasr_log_options;

/** The library's default log: "run.log" in the working directory, 10 MiB per file, 10 rotated
 * files, info level, no sink. Inline, so that `size` is the size the caller was compiled with. */
static inline void rasr_log_options_init(rasr_log_options* options) {
    if (options == NULL) return;
    options->size = sizeof(rasr_log_options);
    options->file = "run.log";
    options->level = RASR_LOG_INFO;
    options->max_file_size = 10485760;
    options->max_files = 10;
    options->sink = NULL;
    options->sink_user = NULL;
    options->also_to_file = 0;
}
/** Changes the log for the lines written from now on; any thread, at any time, also before the
 * first line. RASR_ERR_INVALID_ARGUMENT, and nothing changed, for an unknown level, a `size`
 * that does not cover the members up to also_to_file, or max_files over 200000. Once it returned,
 * the sink set before is no longer called: its `sink_user` may then go. */
VESSIK_SPEECH_API rasr_status rasr_log_set_options(const rasr_log_options* options);

/** A sink of the library's own, for callers that must not be called on the library's threads
 * (interpreters with a lock of their own, green threads): with `sink` = rasr_log_queue_sink
 * (and any `sink_user`), lines are kept in a queue of at most 4096 lines (those that find it
 * full are dropped and counted), from which the application takes them on a thread of its own. */
VESSIK_SPEECH_API void rasr_log_queue_sink(int level, const char* text, size_t length, void* user);
/** The oldest queued line, waiting at most `timeout_ms` (negative: no bound): RASR_OK with its
 * level and its text (the caller frees it with rasr_string_free), or RASR_ERR_TIMEOUT. */
VESSIK_SPEECH_API rasr_status rasr_log_queue_next(int timeout_ms, int* level, char** text_out);
/** Lines dropped so far because the queue was full. */
VESSIK_SPEECH_API size_t rasr_log_queue_dropped(void);

#ifdef __cplusplus
}
#endif

#endif /* VESSIK_SPEECH_SPEECH_C_H */
