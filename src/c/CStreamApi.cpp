// The C interface's streaming functions: each checks its handle and runs CStream's operation
// guarded, so that no exception leaves it.

#include <vessik/speech/speech_c.h>

#include "c/CApiErrors.h"
#include "c/CRuntime.h"
#include "c/CStream.h"
#include "c/CStreamHandle.h"

using com::vessik::speech::internal::CStream;
using com::vessik::speech::internal::fail;
using com::vessik::speech::internal::guarded;
using com::vessik::speech::internal::orEmpty;
using com::vessik::speech::internal::refuseHeaderBreak;
using com::vessik::speech::internal::refuseInherited;

namespace {

// Gives each operation below its way into CStream. The null test has to come first:
// refuseInherited answers RASR_OK for a null handle, which would then be dereferenced. The fork
// test has to come before the body, since in a child process the CStream's locks may be held by
// threads that do not exist there. Because of noexcept, an exception that got past guarded would
// end the program.
template <typename Body>
rasr_status onStream(rasr_stream* stream, const Body& body) noexcept {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        // Relies on RASR_OK being zero: any other status counts as true and goes straight back to
        // the caller.
        if (rasr_status st = refuseInherited(stream)) return st;
        return body(stream->impl);
    });
}

// Null and empty stay distinct: null becomes the word DEFAULT, while "" reaches setConfig as an
// empty string.
std::string settingOrDefault(const char* value) {
    return value != nullptr ? std::string(value) : std::string("DEFAULT");
}

}  // namespace

extern "C" {

rasr_status rasr_stream_new(const char* key, rasr_stream** out) {
    return guarded([&] {
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the stream");
        *out = new rasr_stream(orEmpty(key));
        return RASR_OK;
    });
}

void rasr_stream_free(rasr_stream* stream) {
    guarded([&] {
        // Destroying the CStream joins the connection's worker thread, which a forked child does
        // not have, so there the memory is left behind and the call still counts as done.
        if (stream != nullptr && stream->inherited()) return RASR_OK;
        delete stream;
        return RASR_OK;
    });
}

rasr_status rasr_stream_init_token(rasr_stream* stream, const char* token, const char* project,
                                   const char* service_host, int mode) {
    return onStream(stream, [&](CStream& s) {
        // The texts are checked before init is called, so a refused one leaves the stream
        // uninitialised as it was.
        if (rasr_status st = refuseHeaderBreak("the token", orEmpty(token))) return st;
        if (rasr_status st = refuseHeaderBreak("the project", orEmpty(project))) return st;
        if (rasr_status st = refuseHeaderBreak("the service host", orEmpty(service_host))) {
            return st;
        }
        return s.init("", "", false, orEmpty(token), orEmpty(project), orEmpty(service_host), mode);
    });
}

rasr_status rasr_stream_init_keys(rasr_stream* stream, const char* access_key,
                                  const char* secret_key, const char* project,
                                  const char* service_host, int mode) {
    return onStream(stream, [&](CStream& s) {
        if (rasr_status st = refuseHeaderBreak("the access key", orEmpty(access_key))) return st;
        if (rasr_status st = refuseHeaderBreak("the project", orEmpty(project))) return st;
        if (rasr_status st = refuseHeaderBreak("the service host", orEmpty(service_host))) {
            return st;
        }
        // The flag tells init which credentials count: true here, with an empty token; false in
        // rasr_stream_init_token, with both keys empty.
        return s.init(orEmpty(access_key), orEmpty(secret_key), true, "", orEmpty(project),
                      orEmpty(service_host), mode);
    });
}

rasr_status rasr_stream_set_config(rasr_stream* stream, const char* audio_format,
                                   const char* property, const char* add_punc, const char* vad_head,
                                   const char* vad_tail, const char* max_seconds,
                                   const char* interim_results) {
    return onStream(stream, [&](CStream& s) {
        // CStream knows these by position only, and all seven are strings, so a swapped pair would
        // still compile. Index 0 is the audio format, 3 is vad_head and 6 is interim_results; the
        // order must match what setConfig reads.
        const std::string settings[7] = {
            settingOrDefault(audio_format),   settingOrDefault(property),
            settingOrDefault(add_punc),       settingOrDefault(vad_head),
            settingOrDefault(vad_tail),       settingOrDefault(max_seconds),
            settingOrDefault(interim_results)};
        return s.setConfig(settings);
    });
}

rasr_status rasr_stream_set_ca_file(rasr_stream* stream, const char* path) {
    return onStream(stream, [&](CStream& s) { return s.setCaFile(orEmpty(path)); });
}

rasr_status rasr_stream_set_proxy(rasr_stream* stream, const char* url) {
    return onStream(stream, [&](CStream& s) { return s.setProxy(orEmpty(url)); });
}

rasr_status rasr_stream_set_runtime(rasr_stream* stream, rasr_runtime* runtime) {
    return onStream(stream, [&](CStream& s) {
        // Hands over a share in the runtime, not the C handle; a null handle becomes an empty
        // pointer.
        return s.setRuntime(runtime != nullptr ? runtime->runtime : nullptr);
    });
}

rasr_status rasr_stream_set_max_queued_bytes(rasr_stream* stream, size_t bytes) {
    return onStream(stream, [&](CStream& s) { return s.setMaxQueuedBytes(bytes); });
}

rasr_status rasr_stream_set_callback(rasr_stream* stream, rasr_event_callback callback,
                                     void* user) {
    // Events reach the callback on the connection's worker thread, so whatever user points to must
    // stay valid, and fit for use from that thread, as long as events can arrive.
    return onStream(stream, [&](CStream& s) { return s.setCallback(callback, user); });
}

rasr_status rasr_stream_start(rasr_stream* stream) {
    return onStream(stream, [&](CStream& s) { return s.start(); });
}

rasr_status rasr_stream_wait_ready(rasr_stream* stream, int timeout_ms) {
    return onStream(stream, [&](CStream& s) { return s.waitReady(timeout_ms); });
}

rasr_status rasr_stream_write(rasr_stream* stream, const void* data, size_t length) {
    return onStream(stream, [&](CStream& s) { return s.write(data, length); });
}

rasr_status rasr_stream_end(rasr_stream* stream) {
    return onStream(stream, [&](CStream& s) { return s.end(); });
}

rasr_status rasr_stream_close(rasr_stream* stream) {
    return onStream(stream, [&](CStream& s) { return s.close(); });
}

rasr_status rasr_stream_cancel(rasr_stream* stream) {
    // CStream's cancel takes no lock, so it need not wait for another thread's write to finish.
    return onStream(stream, [&](CStream& s) { return s.cancel(); });
}

rasr_status rasr_stream_interrupt(rasr_stream* stream) {
    return onStream(stream, [&](CStream& s) { return s.interrupt(); });
}

size_t rasr_stream_queued_bytes(rasr_stream* stream) {
    // Stays 0 when the handle is refused or the call throws, since the status is dropped; 0
    // therefore does not prove that the queue is empty.
    size_t bytes = 0;
    onStream(stream, [&](CStream& s) {
        bytes = s.queuedBytes();
        return RASR_OK;
    });
    return bytes;
}

rasr_status rasr_stream_next_event(rasr_stream* stream, int timeout_ms, rasr_event** out) {
    return onStream(stream, [&](CStream& s) {
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the event");
        *out = nullptr;
        return s.nextEvent(timeout_ms, out);
    });
}

size_t rasr_stream_dropped_events(rasr_stream* stream) {
    // As with the queued bytes, a refused call also reads as 0. With 65536 events waiting unread,
    // three more arrivals add 3 to the count.
    size_t dropped = 0;
    onStream(stream, [&](CStream& s) {
        dropped = s.droppedEvents();
        return RASR_OK;
    });
    return dropped;
}
}
