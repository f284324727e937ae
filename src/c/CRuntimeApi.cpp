// The C interface's shared runtime.

#include <vessik/speech/speech_c.h>

#include <string>
#include <system_error>

#include "c/CApiErrors.h"
#include "c/CRuntime.h"

using com::vessik::speech::internal::fail;
using com::vessik::speech::internal::guarded;

extern "C" {

rasr_status rasr_runtime_new(unsigned threads, rasr_runtime** out) {
    return guarded([&] {
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the runtime");
        // Caught here to give thread creation its own status, RASR_ERR_RESOURCE. The assignment
        // has not happened by then, so *out keeps its old value.
        try {
            *out = new rasr_runtime(threads);
        } catch (const std::system_error& e) {
            return fail(RASR_ERR_RESOURCE,
                        std::string("cannot create the runtime's threads: ") + e.what());
        }
        return RASR_OK;
    });
}

// Drops only the handle's reference: the shared runtime goes when the last stream that holds it
// lets go.
void rasr_runtime_free(rasr_runtime* runtime) {
    guarded([&] {
        delete runtime;
        return RASR_OK;
    });
}

unsigned rasr_runtime_threads(const rasr_runtime* runtime) {
    unsigned threads = 0;
    guarded([&] {
        // A null handle is no error and reports 0 threads.
        if (runtime != nullptr) threads = runtime->runtime->threads();
        return RASR_OK;
    });
    return threads;
}
}
