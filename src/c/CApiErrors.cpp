/*
 * Keeps a failure record for the calling thread and serves it to C callers. fail and succeed write
 * every field of the record, and the rasr_last_error functions read them back, so a caller has to
 * ask on the thread that made the failing call. The text pointers they return point into that
 * record, and a later call that rewrites it can invalidate them.
 */
#include "c/CApiErrors.h"

#include "common/ProxySetting.h"

#include <cstdlib>
#include <cstring>

#ifndef RASR_VERSION_STRING
#define RASR_VERSION_STRING "0.0.0"
#endif

namespace com {
namespace vessik {
namespace speech {
namespace internal {

CFailure& threadFailure() {
    thread_local CFailure failure;
    return failure;
}

rasr_status fail(rasr_status status, const std::string& message, long httpStatus,
                 const std::string& serviceCode) {
    CFailure& f = threadFailure();
    f.message = message;
    f.httpStatus = httpStatus;
    f.serviceCode = serviceCode;
    // The kind is reset here, so code that has one to report must set it on threadFailure() after
    // calling fail, not before.
    f.failureKind = RASR_FAILURE_NONE;
    return status;
}

rasr_status refuseProxyUrl(const std::string& url) {
    ProxySetting parsed;
    std::string why;
    // Parsed only to obtain the reason; the refusal is returned whatever the parse yields.
    parseProxyUrl(url, parsed, why);
    return fail(RASR_ERR_INVALID_ARGUMENT,
                "malformed proxy URL, expected "
                "http://[user:password@]host[:port]" +
                    (why.empty() ? "" : ": " + why));
}

bool breaksHeaderLine(const std::string& value) {
    for (const char ch : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte below 0x20.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

rasr_status refuseHeaderBreak(const char* what, const std::string& value) {
    if (!breaksHeaderLine(value)) return RASR_OK;
    return fail(RASR_ERR_INVALID_ARGUMENT,
                std::string(what) + " holds a control character (CR, LF or another)");
}

rasr_status succeed() {
    CFailure& f = threadFailure();
    f.message.clear();
    f.httpStatus = 0;
    f.serviceCode.clear();
    f.failureKind = RASR_FAILURE_NONE;
    return RASR_OK;
}

char* copyForCaller(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com

using namespace com::vessik::speech::internal;

extern "C" {

const char* rasr_version(void) {
    return RASR_VERSION_STRING;
}

const char* rasr_last_error(void) {
    return threadFailure().message.c_str();
}

long rasr_last_error_http_status(void) {
    return threadFailure().httpStatus;
}

const char* rasr_last_error_service_code(void) {
    return threadFailure().serviceCode.c_str();
}

int rasr_last_error_failure_kind(void) {
    return threadFailure().failureKind;
}

// Pairs with the malloc in copyForCaller; a null pointer is accepted, since free ignores it.
void rasr_string_free(char* text) {
    std::free(text);
}
}
