#pragma once

#include <string>

/// @file
/// The names the request signing uses: its algorithm and the headers it adds.

// Each unit that includes this header keeps its own copies; they are built at load time, before
// any signature can be computed.
/// The request signing's algorithm and header names.
namespace defaults {
/// The algorithm named in the Authorization header.
static const std::string sdk_signing_algorithm = "SDK-HMAC-SHA256";
/// The date header's name.
static const std::string dateFormat = "X-Sdk-Date";  // the date header's name, not a date format
/// The host header's name.
static const std::string host = "Host";
}  // namespace defaults
