/* The C interface from plain C11 against the emulator (probe engine, which answers each sentence
 * with "bytes=N crc32=X" over its audio): a token, a refused password, a stream in each delivery
 * mode and each credential kind, streams on a shared runtime through a proxy, refused and failed
 * connections with their reason, a cancel in the middle of a recognition, signed one-shot
 * recognition, the log sinks (no secret in any line), and the argument checks. Every handle,
 * event and string is freed, so that a leak checker sees nothing.
 * Reads RASR_TEST_* (tests/bindings/run_with_emulator.py sets them). */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <vessik/speech/speech_c.h>

#define WAIT_BOUND_MS 60000 /* against a hang; the emulator answers far sooner */

static int failures = 0;

#define CHECK(cond)                                                                          \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: CHECK(%s) failed; last error: %s\n", __FILE__, __LINE__, \
                    #cond, rasr_last_error());                                               \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

static const char* env(const char* name) {
    const char* v = getenv(name);
    if (v == NULL) {
        fprintf(stderr, "%s is not set (run through run_with_emulator.py)\n", name);
        exit(2);
    }
    return v;
}

/* Non-zero 16-bit samples: speech to the probe engine, one sentence. */
static unsigned char* speech(size_t bytes) {
    unsigned char* out = malloc(bytes);
    uint32_t x = 12345u;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = (unsigned char)((x >> 24) | 1u);
    }
    return out;
}

static void probe_text(const unsigned char* audio, size_t bytes, char* out, size_t size) {
    snprintf(out, size, "bytes=%zu crc32=%08lx", bytes, crc32(0L, audio, (uInt)bytes));
}

static char* base64(const unsigned char* in, size_t n) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* out = malloc(4 * ((n + 2) / 3) + 1);
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = abc[(v >> 18) & 63];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? abc[v & 63] : '=';
    }
    out[o] = '\0';
    return out;
}

/* What one recognition delivered: the final segments joined, failures counted. */
struct outcome {
    char finals[256];
    int failures;
    int ended;
    int closed;
    long long final_end_ms; /* of the last final segment; -1 without one */
    double final_score;
    int traced; /* every result carried a trace id */
};

#define OUTCOME_INIT \
    { {0}, 0, 0, 0, -1, -1.0, 1 }

static void take_final(struct outcome* got, const rasr_event* ev, size_t i) {
    strncat(got->finals, rasr_event_segment_text(ev, i, NULL),
            sizeof got->finals - strlen(got->finals) - 1);
    long long start = -1;
    CHECK(rasr_event_segment_start_ms(ev, i, &start) == 1 && start >= 0);
    if (rasr_event_segment_end_ms(ev, i, &got->final_end_ms) != 1) got->final_end_ms = -1;
    if (rasr_event_segment_score(ev, i, &got->final_score) != 1) got->final_score = -1.0;
}

static void take(struct outcome* got, rasr_event* ev) {
    if (rasr_event_kind(ev) == RASR_KIND_RESULT) {
        for (size_t i = 0; i < rasr_event_segment_count(ev); ++i) {
            if (rasr_event_segment_is_final(ev, i)) take_final(got, ev, i);
        }
        if (strlen(rasr_event_trace_id(ev)) == 0) got->traced = 0;
        /* Out of range: absent, and the out value untouched. */
        double untouched = 7.0;
        CHECK(rasr_event_segment_score(ev, rasr_event_segment_count(ev), &untouched) == 0);
        CHECK(untouched == 7.0);
    }
    if (rasr_event_kind(ev) == RASR_KIND_FAILURE) {
        fprintf(stderr, "failure event: %s %s\n", rasr_event_error_code(ev),
                rasr_event_error_message(ev));
        ++got->failures;
    }
    if (rasr_event_type(ev) == RASR_EVENT_SENTENCE_END) got->ended = 1;
    if (rasr_event_type(ev) == RASR_EVENT_CONNECTION_CLOSE) got->closed = 1;
    rasr_event_free(ev);
}

static void on_event(rasr_event* ev, void* user) {
    take(user, ev);
}

static rasr_stream* new_stream(int signed_with_keys, const char* token) {
    rasr_stream* s = NULL;
    CHECK(rasr_stream_new("c-test", &s) == RASR_OK);
    if (signed_with_keys) {
        CHECK(rasr_stream_init_keys(s, env("RASR_TEST_AK"), env("RASR_TEST_SK"),
                                    env("RASR_TEST_PROJECT"), env("RASR_TEST_WSS"),
                                    RASR_MODE_CONTINUE) == RASR_OK);
    } else {
        CHECK(rasr_stream_init_token(s, token, env("RASR_TEST_PROJECT"), env("RASR_TEST_WSS"),
                                     RASR_MODE_CONTINUE) == RASR_OK);
    }
    CHECK(rasr_stream_set_ca_file(s, env("RASR_TEST_CA")) == RASR_OK);
    CHECK(rasr_stream_set_config(s, "pcm16k16bit", "english_16k_general", NULL, NULL, NULL, NULL,
                                 NULL) == RASR_OK);
    return s;
}

static void stream_audio(rasr_stream* s, const unsigned char* audio, size_t bytes) {
    CHECK(rasr_stream_start(s) == RASR_OK);
    CHECK(rasr_stream_wait_ready(s, WAIT_BOUND_MS) == RASR_OK);
    for (size_t at = 0; at < bytes; at += 3200) {
        size_t n = bytes - at < 3200 ? bytes - at : 3200;
        CHECK(rasr_stream_write(s, audio + at, n) == RASR_OK);
    }
    CHECK(rasr_stream_end(s) == RASR_OK);
}

/* Events read from the stream's own queue until the stream is closed. */
static void test_queued_stream(const char* token, const unsigned char* audio, size_t bytes,
                               const char* expected) {
    rasr_stream* s = new_stream(0, token);
    struct outcome got = OUTCOME_INIT;
    stream_audio(s, audio, bytes);
    rasr_event* ev = NULL;
    while (!got.ended && rasr_stream_next_event(s, WAIT_BOUND_MS, &ev) == RASR_OK) take(&got, ev);
    CHECK(got.ended);
    CHECK(rasr_stream_close(s) == RASR_OK);
    /* After close: the events left, then RASR_ERR_CLOSED; writing is refused. */
    rasr_status st;
    while ((st = rasr_stream_next_event(s, WAIT_BOUND_MS, &ev)) == RASR_OK) take(&got, ev);
    CHECK(st == RASR_ERR_CLOSED);
    CHECK(rasr_stream_write(s, audio, 2) == RASR_ERR_STATE);
    CHECK(strcmp(got.finals, expected) == 0);
    CHECK(got.failures == 0);
    /* The probe engine times its sentence to the last sample and is sure of it. */
    CHECK(got.final_end_ms == (long long)(bytes / 32));
    CHECK(got.final_score == 1.0);
    CHECK(got.traced);
    rasr_stream_free(s);
}

/* A stream that cannot open: what wait_ready returns, its detail, and the fail event's reason. */
static void check_launch_failure(rasr_stream* s, rasr_status expected_status, int kind,
                                 long http_status) {
    CHECK(rasr_stream_start(s) == RASR_OK);
    CHECK(rasr_stream_wait_ready(s, WAIT_BOUND_MS) == expected_status);
    CHECK(rasr_last_error_failure_kind() == kind);
    CHECK(rasr_last_error_http_status() == http_status);
    CHECK(strlen(rasr_last_error()) > 0);
    if (http_status != 0) CHECK(strstr(rasr_last_error(), rasr_last_error_service_code()) != NULL);
    rasr_event* ev = NULL;
    int seen = 0;
    while (!seen && rasr_stream_next_event(s, WAIT_BOUND_MS, &ev) == RASR_OK) {
        if (rasr_event_type(ev) == RASR_EVENT_CONNECTION_FAIL) {
            seen = 1;
            CHECK(rasr_event_kind(ev) == RASR_KIND_FAILURE);
            CHECK(rasr_event_failure_kind(ev) == kind);
            CHECK(rasr_event_failure_http_status(ev) == http_status);
            CHECK(strlen(rasr_event_failure_text(ev)) > 0);
            CHECK((http_status != 0) == (strlen(rasr_event_failure_service_code(ev)) > 0));
        }
        rasr_event_free(ev);
    }
    CHECK(seen);
    CHECK(rasr_stream_close(s) == RASR_OK);
    rasr_stream_free(s);
}

static void test_refused_and_failed_connections(void) {
    const char* wrong = "not-a-token-value";
    rasr_stream* s = new_stream(0, wrong);
    check_launch_failure(s, RASR_ERR_AUTH, RASR_FAILURE_HTTP_REFUSED, 401);
    CHECK(strstr(rasr_last_error(), wrong) == NULL);

    /* Nothing listens on port 1 of the loopback address. */
    s = NULL;
    CHECK(rasr_stream_new("c-test", &s) == RASR_OK);
    CHECK(rasr_stream_init_token(s, "t", env("RASR_TEST_PROJECT"), "wss://127.0.0.1:1",
                                 RASR_MODE_CONTINUE) == RASR_OK);
    CHECK(rasr_stream_set_ca_file(s, env("RASR_TEST_CA")) == RASR_OK);
    CHECK(rasr_stream_set_config(s, "pcm16k16bit", "english_16k_general", NULL, NULL, NULL, NULL,
                                 NULL) == RASR_OK);
    check_launch_failure(s, RASR_ERR_CONNECT, RASR_FAILURE_CONNECTION_REFUSED, 0);
}

/* A cancel in the middle of a sentence: no final result, the close event, then close and free. */
static void test_cancel(const char* token, const unsigned char* audio, size_t bytes) {
    rasr_stream* s = new_stream(0, token);
    struct outcome got = OUTCOME_INIT;
    CHECK(rasr_stream_start(s) == RASR_OK);
    CHECK(rasr_stream_wait_ready(s, WAIT_BOUND_MS) == RASR_OK);
    CHECK(rasr_stream_write(s, audio, bytes) == RASR_OK);
    CHECK(rasr_stream_cancel(s) == RASR_OK);
    rasr_event* ev = NULL;
    while (!got.closed && rasr_stream_next_event(s, WAIT_BOUND_MS, &ev) == RASR_OK) take(&got, ev);
    CHECK(got.closed);
    CHECK(strcmp(got.finals, "") == 0);
    /* Writing on would rebuild the abandoned connection: refused until a new start. */
    CHECK(rasr_stream_write(s, audio, 2) == RASR_ERR_STATE);
    CHECK(rasr_stream_end(s) == RASR_ERR_STATE);
    CHECK(rasr_stream_close(s) == RASR_OK);
    CHECK(rasr_stream_cancel(s) == RASR_OK); /* nothing left to cancel */
    rasr_stream_free(s);
}

/* Events through a callback, on a stream signed with the keys; freeing without close. */
static void test_callback_stream(const unsigned char* audio, size_t bytes, const char* expected) {
    rasr_stream* s = new_stream(1, NULL);
    struct outcome got = OUTCOME_INIT;
    CHECK(rasr_stream_set_callback(s, on_event, &got) == RASR_OK);
    stream_audio(s, audio, bytes);
    CHECK(rasr_stream_close(s) == RASR_OK); /* waits for the end; the callback has run */
    CHECK(got.ended);
    CHECK(strcmp(got.finals, expected) == 0);
    rasr_stream_free(s);
}

static void test_tokens(char** token) {
    rasr_http* http = NULL;
    char url[512];
    snprintf(url, sizeof url, "%s/v3/auth/tokens", env("RASR_TEST_HTTPS"));
    CHECK(rasr_http_new(&http) == RASR_OK);
    CHECK(rasr_http_set_ca_file(http, env("RASR_TEST_CA")) == RASR_OK);
    CHECK(rasr_http_get_token(http, url, env("RASR_TEST_USER"), env("RASR_TEST_PASSWORD"),
                              env("RASR_TEST_DOMAIN"), env("RASR_TEST_PROJECT"), token) == RASR_OK);
    CHECK(*token != NULL && strlen(*token) > 0);

    char* none = NULL;
    const char* wrong = "wrong-password-value";
    CHECK(rasr_http_get_token(http, url, env("RASR_TEST_USER"), wrong, env("RASR_TEST_DOMAIN"),
                              env("RASR_TEST_PROJECT"), &none) == RASR_ERR_AUTH);
    CHECK(none == NULL);
    CHECK(rasr_last_error_http_status() == 401);
    CHECK(strlen(rasr_last_error_service_code()) > 0);
    CHECK(strstr(rasr_last_error(), wrong) == NULL);
    rasr_http_free(http);
}

static void test_oneshot_signed(const unsigned char* audio, size_t bytes, const char* expected) {
    rasr_http* http = NULL;
    rasr_signer* signer = NULL;
    char url[512];
    snprintf(url, sizeof url, "%s/v1/%s/asr/short-audio", env("RASR_TEST_HTTPS"),
             env("RASR_TEST_PROJECT"));
    char* data = base64(audio, bytes);
    size_t size = strlen(data) + 200;
    char* body = malloc(size);
    snprintf(body, size,
             "{\"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": "
             "\"english_16k_general\"}, \"data\": \"%s\"}",
             data);
    CHECK(rasr_http_new(&http) == RASR_OK);
    CHECK(rasr_http_set_ca_file(http, env("RASR_TEST_CA")) == RASR_OK);
    CHECK(rasr_signer_new(env("RASR_TEST_AK"), env("RASR_TEST_SK"), &signer) == RASR_OK);
    char* text = NULL;
    CHECK(rasr_http_recognize_signed(http, url, signer, body, strlen(body), &text) == RASR_OK);
    CHECK(text != NULL && strcmp(text, expected) == 0);
    rasr_string_free(text);

    /* The same request signed with a wrong secret key: refused, with the service's detail. */
    rasr_signer* wrong = NULL;
    CHECK(rasr_signer_new(env("RASR_TEST_AK"), "not-the-secret", &wrong) == RASR_OK);
    text = NULL;
    CHECK(rasr_http_recognize_signed(http, url, wrong, body, strlen(body), &text) == RASR_ERR_AUTH);
    CHECK(text == NULL && rasr_last_error_http_status() == 401);
    CHECK(strstr(rasr_last_error(), "not-the-secret") == NULL);
    rasr_signer_free(wrong);

    /* Plain POSTs hand over any status with its body; only a missing reply is a failure. */
    long status = 0;
    char* reply = NULL;
    CHECK(rasr_http_post_json_signed(http, url, signer, body, strlen(body), &status, &reply) ==
          RASR_OK);
    CHECK(status == 200 && reply != NULL && strstr(reply, expected) != NULL);
    rasr_string_free(reply);
    reply = NULL;
    CHECK(rasr_http_post_json_token(http, url, "not-a-token", body, strlen(body), &status,
                                    &reply) == RASR_OK);
    CHECK(status == 401 && reply != NULL && strstr(reply, "error_code") != NULL);
    rasr_string_free(reply);

    char* headers = NULL;
    CHECK(rasr_signer_sign(signer, "POST", url, body, strlen(body), "application/json", &headers) ==
          RASR_OK);
    CHECK(headers != NULL && strstr(headers, "Authorization: SDK-HMAC-SHA256 ") != NULL);
    CHECK(headers != NULL && strstr(headers, env("RASR_TEST_SK")) == NULL);
    rasr_string_free(headers);
    rasr_signer_free(signer);
    rasr_http_free(http);
    free(body);
    free(data);
}

static void test_arguments(void) {
    rasr_stream* s = NULL;
    rasr_event* ev = NULL;
    CHECK(rasr_stream_start(NULL) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(strlen(rasr_last_error()) > 0);
    CHECK(rasr_stream_new("args", NULL) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_new("args", &s) == RASR_OK);
    CHECK(strcmp(rasr_last_error(), "") == 0);     /* success clears the thread's record */
    CHECK(rasr_stream_start(s) == RASR_ERR_STATE); /* no init */
    CHECK(rasr_stream_init_token(s, "", "p", "wss://127.0.0.1:1", RASR_MODE_SHORT) ==
          RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_set_config(s, "pcm16k16bit", "x", NULL, "ten", NULL, NULL, NULL) ==
          RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_write(s, NULL, 10) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_next_event(s, 0, &ev) == RASR_ERR_TIMEOUT && ev == NULL);
    CHECK(rasr_stream_write(s, "ab", 2) == RASR_ERR_STATE); /* not started */
    CHECK(rasr_stream_cancel(s) == RASR_OK);                /* nothing to cancel */
    CHECK(rasr_stream_close(s) == RASR_OK);                 /* nothing to close */
    CHECK(rasr_stream_next_event(s, WAIT_BOUND_MS, &ev) == RASR_ERR_CLOSED);
    CHECK(rasr_signer_new("ak", "", NULL) == RASR_ERR_INVALID_ARGUMENT);
    rasr_stream_free(s);
    rasr_stream_free(NULL);
    rasr_http_free(NULL);
    rasr_signer_free(NULL);
    rasr_event_free(NULL);
    rasr_string_free(NULL);
}

/* The emulator's port, the last number of RASR_TEST_WSS. */
static int emulator_port(void) {
    const char* wss = env("RASR_TEST_WSS");
    return atoi(strrchr(wss, ':') + 1);
}

/* CONNECT requests for the emulator's port in the proxy's log. */
static int proxy_tunnels(void) {
    char request[64];
    snprintf(request, sizeof request, "CONNECT 127.0.0.1:%d ", emulator_port());
    FILE* f = fopen(env("RASR_TEST_PROXY_LOG"), "r");
    if (f == NULL) return 0;
    int n = 0;
    char line[1024];
    while (fgets(line, sizeof line, f) != NULL) n += strstr(line, request) != NULL;
    fclose(f);
    return n;
}

/* Two streams on one runtime of two threads, through the proxy that requires BasicAuth. The
 * runtime handle is freed before the streams start: they hold what they need of it. */
static void test_runtime_through_proxy(const char* token, const unsigned char* audio, size_t bytes,
                                       const char* expected) {
    rasr_runtime* runtime = NULL;
    CHECK(rasr_runtime_new(0, NULL) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_runtime_new(2, &runtime) == RASR_OK);
    CHECK(rasr_runtime_threads(runtime) == 2);
    CHECK(rasr_runtime_threads(NULL) == 0);
    const int tunnels_before = proxy_tunnels();
    rasr_stream* streams[2];
    struct outcome got[2] = {OUTCOME_INIT, OUTCOME_INIT};
    for (int i = 0; i < 2; ++i) {
        streams[i] = new_stream(i, token); /* one signed, one with the token */
        CHECK(rasr_stream_set_runtime(streams[i], runtime) == RASR_OK);
        CHECK(rasr_stream_set_proxy(streams[i], env("RASR_TEST_PROXY")) == RASR_OK);
        CHECK(rasr_stream_set_callback(streams[i], on_event, &got[i]) == RASR_OK);
    }
    rasr_runtime_free(runtime);
    for (int i = 0; i < 2; ++i) stream_audio(streams[i], audio, bytes);
    for (int i = 0; i < 2; ++i) {
        CHECK(rasr_stream_close(streams[i]) == RASR_OK);
        CHECK(got[i].ended && got[i].failures == 0);
        CHECK(strcmp(got[i].finals, expected) == 0);
        rasr_stream_free(streams[i]);
    }
    CHECK(proxy_tunnels() >= tunnels_before + 2);
}

/* A token through the proxy; malformed proxy URLs are refused without quoting their password. */
static void test_http_proxy(void) {
    rasr_http* http = NULL;
    rasr_stream* s = NULL;
    char url[512];
    snprintf(url, sizeof url, "%s/v3/auth/tokens", env("RASR_TEST_HTTPS"));
    CHECK(rasr_http_new(&http) == RASR_OK);
    CHECK(rasr_http_set_ca_file(http, env("RASR_TEST_CA")) == RASR_OK);
    const char* malformed[] = {"ftp://u:hunter2-value@127.0.0.1:1", "http://u:hunter2-value@",
                               "http://u:hunter2-value@127.0.0.1:99999"};
    CHECK(rasr_stream_new("proxy-args", &s) == RASR_OK);
    for (size_t i = 0; i < sizeof malformed / sizeof malformed[0]; ++i) {
        CHECK(rasr_http_set_proxy(http, malformed[i]) == RASR_ERR_INVALID_ARGUMENT);
        CHECK(strstr(rasr_last_error(), "hunter2") == NULL);
        CHECK(rasr_stream_set_proxy(s, malformed[i]) == RASR_ERR_INVALID_ARGUMENT);
        CHECK(strstr(rasr_last_error(), "hunter2") == NULL);
    }
    rasr_stream_free(s);
    const int tunnels_before = proxy_tunnels();
    CHECK(rasr_http_set_proxy(http, env("RASR_TEST_PROXY")) == RASR_OK);
    char* token = NULL;
    CHECK(rasr_http_get_token(http, url, env("RASR_TEST_USER"), env("RASR_TEST_PASSWORD"),
                              env("RASR_TEST_DOMAIN"), env("RASR_TEST_PROJECT"),
                              &token) == RASR_OK);
    CHECK(token != NULL && strlen(token) > 0);
    CHECK(proxy_tunnels() == tunnels_before + 1);
    rasr_string_free(token);
    rasr_http_free(http);
}

/* Every line the C sink received, kept under a lock of the test's own: the sink runs on whatever
 * thread logs. Bounded, as a real sink would be. */
static struct {
    pthread_mutex_t lock;
    char text[1 << 20];
    size_t used;
    size_t lines;
} captured = {PTHREAD_MUTEX_INITIALIZER, {0}, 0, 0};

static void capture_line(int level, const char* text, size_t length, void* user) {
    (void)level;
    if (user != &captured) return;
    pthread_mutex_lock(&captured.lock);
    if (captured.used + length + 2 <= sizeof captured.text) {
        memcpy(captured.text + captured.used, text, length);
        captured.used += length;
        captured.text[captured.used++] = '\n';
        captured.text[captured.used] = '\0';
    }
    ++captured.lines;
    pthread_mutex_unlock(&captured.lock);
}

static void capture_log(int on) {
    rasr_log_options o;
    rasr_log_options_init(&o);
    if (on) {
        o.file = NULL;
        o.level = RASR_LOG_TRACE;
        o.sink = capture_line;
        o.sink_user = &captured;
    }
    CHECK(rasr_log_set_options(&o) == RASR_OK);
}

/* After everything above ran with the sink at trace level: lines came, and no secret is in any. */
static void check_captured_log(const char* token) {
    const char* secrets[] = {env("RASR_TEST_SK"), env("RASR_TEST_PASSWORD"),
                             env("RASR_TEST_PROXY_PASSWORD"), token, "hunter2"};
    pthread_mutex_lock(&captured.lock);
    CHECK(captured.lines > 0 && strstr(captured.text, "INFO") == NULL); /* text only, no columns */
    for (size_t i = 0; i < sizeof secrets / sizeof secrets[0]; ++i) {
        if (strstr(captured.text, secrets[i]) != NULL) {
            fprintf(stderr, "a log line carries secret %zu\n", i);
            ++failures;
        }
    }
    pthread_mutex_unlock(&captured.lock);
}

/* The queueing sink: lines wait until the application takes them. Refused options change
 * nothing. */
static void test_log_queue(void) {
    rasr_log_options o;
    rasr_log_options_init(&o);
    o.level = 7;
    CHECK(rasr_log_set_options(&o) == RASR_ERR_INVALID_ARGUMENT);
    o.level = RASR_LOG_INFO;
    o.max_files = 200001;
    CHECK(rasr_log_set_options(&o) == RASR_ERR_INVALID_ARGUMENT);
    o.max_files = 10;
    o.size = 0;
    CHECK(rasr_log_set_options(&o) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_log_set_options(NULL) == RASR_ERR_INVALID_ARGUMENT);

    rasr_log_options_init(&o);
    o.file = NULL;
    o.sink = rasr_log_queue_sink;
    CHECK(rasr_log_set_options(&o) == RASR_OK);
    /* A transfer that fails (nothing listens on port 1) is logged by the calling thread before
     * the call returns. */
    rasr_http* http = NULL;
    char* none = NULL;
    CHECK(rasr_http_new(&http) == RASR_OK);
    CHECK(rasr_http_get_token(http, "https://127.0.0.1:1/v3/auth/tokens", env("RASR_TEST_USER"),
                              "wrong-password-value", env("RASR_TEST_DOMAIN"),
                              env("RASR_TEST_PROJECT"), &none) == RASR_ERR_TRANSFER);
    rasr_http_free(http);
    int level = -1;
    char* line = NULL;
    int lines = 0;
    while (rasr_log_queue_next(lines == 0 ? WAIT_BOUND_MS : 0, &level, &line) == RASR_OK) {
        CHECK(level >= RASR_LOG_INFO && level < RASR_LOG_OFF && strlen(line) > 0);
        CHECK(strstr(line, "wrong-password-value") == NULL);
        rasr_string_free(line);
        ++lines;
    }
    CHECK(lines > 0);
    CHECK(rasr_log_queue_next(0, &level, NULL) == RASR_ERR_INVALID_ARGUMENT);
    capture_log(0);

    /* The bound: lines past it are dropped and counted, those kept come out in order. */
    const size_t bound = 4096, extra = 10;
    while (rasr_log_queue_next(0, &level, &line) == RASR_OK) rasr_string_free(line);
    const size_t dropped_before = rasr_log_queue_dropped();
    char text[32];
    for (size_t i = 0; i < bound + extra; ++i) {
        int n = snprintf(text, sizeof text, "line %zu", i);
        rasr_log_queue_sink(RASR_LOG_WARN, text, (size_t)n, NULL);
    }
    CHECK(rasr_log_queue_dropped() == dropped_before + extra);
    size_t taken = 0;
    int in_order = 1;
    while (rasr_log_queue_next(0, &level, &line) == RASR_OK) {
        snprintf(text, sizeof text, "line %zu", taken++);
        in_order = in_order && strcmp(line, text) == 0 && level == RASR_LOG_WARN;
        rasr_string_free(line);
    }
    CHECK(taken == bound && in_order);
}

/* Sentences of speech between silences longer than the service's 500 ms tail, ending in speech
 * (END finalises it): recognitions that a drop interrupts hold unconfirmed audio to replay. */
static unsigned char* sentences(size_t* bytes) {
    const size_t speech_bytes = 19200, silence_bytes = 25600, count = 8;
    *bytes = count * (speech_bytes + silence_bytes) + 16000;
    unsigned char* out = calloc(*bytes, 1);
    unsigned char* at = out;
    for (size_t i = 0; i <= count; ++i) {
        const size_t n = i < count ? speech_bytes : 16000;
        unsigned char* piece = speech(n);
        memcpy(at, piece, n);
        free(piece);
        at += n + silence_bytes;
    }
    return out;
}

/* How far from the start the final results tile the audio: every byte in one final, in order. */
struct tiling {
    const unsigned char* audio;
    size_t bytes;
    size_t covered;   /* bytes that the finals so far tile exactly */
    size_t finalised; /* bytes that the finals name, tiled or not */
    int broken;       /* a final that is not the next bytes of the audio */
};

static void tile_final(struct tiling* t, const char* text) {
    size_t n = 0;
    unsigned long crc = 0;
    if (sscanf(text, "bytes=%zu crc32=%lx", &n, &crc) != 2) {
        t->broken = 1;
        return;
    }
    t->finalised += n;
    if (t->broken || n > t->bytes - t->covered ||
        crc32(0L, t->audio + t->covered, (uInt)n) != crc) {
        t->broken = 1;
        return;
    }
    t->covered += n;
}

/* On the connection's thread; read by the test after close, which joins that thread. */
static void on_tiling_event(rasr_event* ev, void* user) {
    if (rasr_event_kind(ev) == RASR_KIND_RESULT) {
        for (size_t i = 0; i < rasr_event_segment_count(ev); ++i) {
            if (rasr_event_segment_is_final(ev, i)) {
                tile_final(user, rasr_event_segment_text(ev, i, NULL));
            }
        }
    }
    rasr_event_free(ev);
}

static void stream_through_drops(int continuity, const unsigned char* audio, size_t bytes,
                                 struct tiling* t, rasr_continuity_stats* stats) {
    rasr_stream* s = NULL;
    CHECK(rasr_stream_new("c-test-drops", &s) == RASR_OK);
    CHECK(rasr_stream_init_keys(s, env("RASR_TEST_AK"), env("RASR_TEST_SK"),
                                env("RASR_TEST_PROJECT"), env("RASR_TEST_DROP_WSS"),
                                RASR_MODE_CONTINUE) == RASR_OK);
    CHECK(rasr_stream_set_ca_file(s, env("RASR_TEST_CA")) == RASR_OK);
    CHECK(rasr_stream_set_config(s, "pcm16k16bit", "english_16k_general", NULL, NULL, NULL, NULL,
                                 NULL) == RASR_OK);
    CHECK(rasr_stream_set_callback(s, on_tiling_event, t) == RASR_OK);
    rasr_continuity_options o;
    rasr_continuity_options_init(&o);
    if (continuity) CHECK(rasr_stream_set_continuity(s, &o) == RASR_OK);
    CHECK(rasr_stream_start(s) == RASR_OK);
    /* The running connection was built with or without it: too late to change. */
    CHECK(rasr_stream_set_continuity(s, &o) == RASR_ERR_STATE);
    CHECK(rasr_stream_wait_ready(s, WAIT_BOUND_MS) == RASR_OK);
    for (size_t at = 0; at < bytes; at += 640) {
        CHECK(rasr_stream_write(s, audio + at, bytes - at < 640 ? bytes - at : 640) == RASR_OK);
    }
    CHECK(rasr_stream_end(s) == RASR_OK);
    rasr_stream_close(s);
    CHECK(rasr_stream_continuity_stats(s, stats) == RASR_OK);
    rasr_continuity_buffer buffer;
    buffer.size = sizeof buffer;
    CHECK(rasr_stream_continuity_buffer(s, &buffer) == RASR_OK);
    /* All final at the end: the whole bound is room again, and nothing was ever let go. */
    CHECK(buffer.room == (continuity ? 30u * 32000u : 0u));
    CHECK(buffer.discard_episodes == 0 && buffer.discarding == 0);
    rasr_stream_free(s);
}

/* A service that drops every connection mid-stream: with continuity every byte reaches a final
 * exactly once, through replays; without it the same drops lose audio and the counters stay 0. */
static void test_continuity(void) {
    size_t bytes = 0;
    unsigned char* audio = sentences(&bytes);
    struct tiling kept = {audio, bytes, 0, 0, 0};
    rasr_continuity_stats stats;
    stream_through_drops(1, audio, bytes, &kept, &stats);
    CHECK(!kept.broken);
    CHECK(kept.covered == bytes);
    CHECK(stats.written == bytes);
    CHECK(stats.replays > 0 && stats.replayed > 0 && stats.rebuilds > 0);
    CHECK(stats.discarded == 0 && stats.unreplayed == 0 && stats.held == 0);

    struct tiling lost = {audio, bytes, 0, 0, 0};
    stream_through_drops(0, audio, bytes, &lost, &stats);
    CHECK(lost.finalised < bytes);
    CHECK(stats.written == 0 && stats.replays == 0 && stats.rebuilds == 0);
    free(audio);
}

/* The policy is set before start; a short `size` is refused. */
static void test_continuity_arguments(void) {
    rasr_continuity_options o;
    rasr_continuity_options_init(&o);
    rasr_continuity_stats stats;
    CHECK(rasr_stream_set_continuity(NULL, &o) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_continuity_stats(NULL, &stats) == RASR_ERR_INVALID_ARGUMENT);
    rasr_stream* s = NULL;
    CHECK(rasr_stream_new("c-test-continuity", &s) == RASR_OK);
    CHECK(rasr_stream_set_continuity(s, NULL) == RASR_ERR_INVALID_ARGUMENT);
    CHECK(rasr_stream_continuity_stats(s, NULL) == RASR_ERR_INVALID_ARGUMENT);
    o.size = sizeof(size_t);
    CHECK(rasr_stream_set_continuity(s, &o) == RASR_ERR_INVALID_ARGUMENT);
    /* The buffer's range: a second to an hour. */
    const uint32_t refused[] = {0, 999, 3600001};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        rasr_continuity_options_init(&o);
        o.buffer_ms = refused[i];
        CHECK(rasr_stream_set_continuity(s, &o) == RASR_ERR_INVALID_ARGUMENT);
    }
    o.buffer_ms = 1000;
    CHECK(rasr_stream_set_continuity(s, &o) == RASR_OK);
    rasr_continuity_buffer buffer;
    CHECK(rasr_stream_continuity_buffer(s, NULL) == RASR_ERR_INVALID_ARGUMENT);
    buffer.size = sizeof(size_t);
    CHECK(rasr_stream_continuity_buffer(s, &buffer) == RASR_ERR_INVALID_ARGUMENT);
    rasr_stream_free(s);
}

/* A stream whose own token is refused authenticates with the source's, which it keeps after the
 * source's handle is freed. */
static void test_token_source(const unsigned char* audio, size_t bytes, const char* expected) {
    char url[256];
    snprintf(url, sizeof url, "%s/v3/auth/tokens", env("RASR_TEST_HTTPS"));
    rasr_token_source* source = NULL;
    CHECK(rasr_token_source_new(url, env("RASR_TEST_USER"), "", NULL, NULL, NULL, &source) ==
          RASR_ERR_INVALID_ARGUMENT);
    CHECK(source == NULL);
    CHECK(rasr_token_source_new(url, env("RASR_TEST_USER"), env("RASR_TEST_PASSWORD"),
                                env("RASR_TEST_DOMAIN"), env("RASR_TEST_PROJECT"),
                                env("RASR_TEST_CA"), &source) == RASR_OK);
    rasr_stream* s = new_stream(0, "not-a-token");
    CHECK(rasr_stream_set_token_source(s, source) == RASR_OK);
    rasr_token_source_free(source);
    struct outcome got = OUTCOME_INIT;
    stream_audio(s, audio, bytes);
    rasr_event* ev = NULL;
    while (!got.ended && rasr_stream_next_event(s, WAIT_BOUND_MS, &ev) == RASR_OK) take(&got, ev);
    CHECK(rasr_stream_close(s) == RASR_OK);
    CHECK(strcmp(got.finals, expected) == 0);
    CHECK(got.failures == 0);
    rasr_stream_free(s);
}

int main(void) {
    const size_t bytes = 32000; /* one second */
    unsigned char* audio = speech(bytes);
    char expected[64];
    probe_text(audio, bytes, expected, sizeof expected);
    char* token = NULL;

    CHECK(strlen(rasr_version()) > 0);
    test_arguments();
    capture_log(1);
    test_tokens(&token);
    if (token != NULL) {
        test_queued_stream(token, audio, bytes, expected);
        test_runtime_through_proxy(token, audio, bytes, expected);
        test_cancel(token, audio, bytes);
    }
    test_refused_and_failed_connections();
    test_callback_stream(audio, bytes, expected);
    test_http_proxy();
    test_oneshot_signed(audio, bytes, expected);
    capture_log(0);
    if (token != NULL) check_captured_log(token);
    test_log_queue();
    test_continuity_arguments();
    test_continuity();
    test_token_source(audio, bytes, expected);

    rasr_string_free(token);
    free(audio);
    if (failures == 0) printf("c_interface_test: OK\n");
    return failures == 0 ? 0 : 1;
}
