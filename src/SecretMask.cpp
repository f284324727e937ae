#include "SecretMask.h"

#include <algorithm>
#include <cstring>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

void maskWhole(std::string& text, const std::string& secret) {
    const size_t maskBytes = std::strlen(kSecretMask);
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + maskBytes)) {
        text.replace(at, secret.size(), kSecretMask);
    }
}

// The longest proper start of `secret` that `text` ends with, when it is long enough to count.
size_t trailingPrefix(const std::string& text, const std::string& secret) {
    const size_t longest = std::min(text.size(), secret.size() - 1);
    for (size_t n = longest; n >= kMinMaskedPrefix && n > 0; --n) {
        if (text.compare(text.size() - n, n, secret, 0, n) == 0) return n;
    }
    return 0;
}

}  // namespace

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets, bool truncated) {
    for (const std::string& secret : secrets) {
        if (!secret.empty()) maskWhole(text, secret);
    }
    if (!truncated) return text;
    for (const std::string& secret : secrets) {
        if (secret.size() < 2) continue;
        const size_t n = trailingPrefix(text, secret);
        if (n != 0) text.replace(text.size() - n, n, kSecretMask);
    }
    return text;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
