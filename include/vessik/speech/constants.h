#pragma once

#include <string>

// Each unit that includes this header keeps its own copies; they are built at load time, before
// any signature can be computed.
namespace defaults {
static const std::string sdk_signing_algorithm = "SDK-HMAC-SHA256";
static const std::string dateFormat = "X-Sdk-Date";  // the date header's name, not a date format
static const std::string host = "Host";
}  // namespace defaults
