// The C interface's token source: a TokenSource behind a handle, and its provider handed to a
// stream, which shares the source's state so that the handle may go first.

#include <memory>

#include <vessik/speech/TokenSource.h>
#include <vessik/speech/speech_c.h>

#include "c/CApiErrors.h"
#include "c/CStreamHandle.h"

using com::vessik::speech::CredentialsProvider;
using com::vessik::speech::TokenSource;
using com::vessik::speech::internal::fail;
using com::vessik::speech::internal::guarded;
using com::vessik::speech::internal::orEmpty;

struct rasr_token_source {
    std::unique_ptr<TokenSource> source;
};

extern "C" {

rasr_status rasr_token_source_new(const char* token_url, const char* user, const char* password,
                                  const char* domain, const char* project, const char* ca_file,
                                  rasr_token_source** out) {
    return guarded([&] {
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the source");
        *out = nullptr;
        if (orEmpty(token_url).empty() || orEmpty(user).empty() || orEmpty(password).empty()) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "a token source needs a URL, user and password");
        }
        auto handle = std::make_unique<rasr_token_source>();
        handle->source =
            std::make_unique<TokenSource>(orEmpty(token_url), orEmpty(user), orEmpty(password),
                                          orEmpty(domain), orEmpty(project));
        // Set here only: the source reads it on the connections' threads without a lock.
        if (!orEmpty(ca_file).empty()) handle->source->setCaFile(ca_file);
        *out = handle.release();
        return RASR_OK;
    });
}

void rasr_token_source_free(rasr_token_source* source) {
    guarded([&] {
        delete source;
        return RASR_OK;
    });
}

rasr_status rasr_stream_set_token_source(rasr_stream* stream, rasr_token_source* source) {
    return guarded([&] {
        if (stream == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no stream");
        if (rasr_status st = com::vessik::speech::internal::refuseInherited(stream)) return st;
        CredentialsProvider provider;
        if (source != nullptr) provider = source->source->provider();
        return stream->impl.setCredentialsProvider(std::move(provider));
    });
}
}
