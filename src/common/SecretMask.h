#pragma once

// Internal: credentials taken out of a text before a bounded excerpt of it is made. A peer may
// echo what the request carried; masking after the cut would miss a secret the cut has split,
// and show its first bytes. A pure function, so that each position around a cut is checked alone.

#include <string>
#include <vector>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// What stands in for a secret.
constexpr const char* kSecretMask = "***";

/// `text` with each whole occurrence of each of `secrets` (empty ones ignored) replaced by
/// kSecretMask. When `text` is only the start of something longer (`truncated`), a secret's
/// first bytes at its very end are masked too (from kMinMaskedPrefix bytes on: fewer match by
/// chance and say next to nothing).
VESSIK_SPEECH_API std::string maskSecrets(std::string text, const std::vector<std::string>& secrets,
                                          bool truncated = false);

constexpr size_t kMinMaskedPrefix = 4;

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
