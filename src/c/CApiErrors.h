#pragma once

// Internal: how the C interface reports failures. Each thread keeps the description of its last
// failed call; every entry point runs its body through `guarded`, so that no C++ exception
// crosses into C and every status comes with a text.

#include <new>
#include <string>

#include <vessik/speech/speech_c.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The calling thread's last failure, as rasr_last_error and its companions report it.
struct CFailure {
    std::string message;
    long httpStatus = 0;
    std::string serviceCode;
    int failureKind = RASR_FAILURE_NONE;  ///< a failed connection's reason, for a binding to map
};

/// The calling thread's record.
CFailure& threadFailure();

/// Records a failure for the calling thread and returns its status. The message must never hold
/// a secret.
rasr_status fail(rasr_status status, const std::string& message, long httpStatus = 0,
                 const std::string& serviceCode = std::string());

/// RASR_ERR_INVALID_ARGUMENT for a proxy URL the clients refused, saying what is wrong with it
/// without quoting it: the URL may carry a password.
rasr_status refuseProxyUrl(const std::string& url);

/// True when `value` holds a byte that could end a request line or a header line early, or forge
/// another: CR, LF, any other control byte but tab, or DEL.
bool breaksHeaderLine(const std::string& value);

/// RASR_ERR_INVALID_ARGUMENT naming `what` (never quoting the value, which may be a credential)
/// when `value` breaksHeaderLine; RASR_OK otherwise.
rasr_status refuseHeaderBreak(const char* what, const std::string& value);

/// Clears the calling thread's record: the call succeeded.
rasr_status succeed();

/// Runs `body` (returning rasr_status) with the thread's record cleared first; an exception
/// becomes RASR_ERR_NO_MEMORY or RASR_ERR_INTERNAL.
template <typename Body>
rasr_status guarded(const Body& body) noexcept {
    try {
        succeed();
        return body();
    } catch (const std::bad_alloc&) {
        return fail(RASR_ERR_NO_MEMORY, "out of memory");
    } catch (...) {
        // What the library threw is no business of the caller beyond the fact.
        return fail(RASR_ERR_INTERNAL, "internal error (see run.log)");
    }
}

/// A copy of `text` in malloc'd memory for the caller to free with rasr_string_free; nullptr when
/// memory runs out.
char* copyForCaller(const std::string& text);

/// `text`, or "" for a null pointer.
inline std::string orEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
