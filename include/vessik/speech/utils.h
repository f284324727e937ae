#pragma once

/// @file
/// Text, time and URI helpers of the request signing.

#include <ctime>
#include <string>

#include <vessik/speech/Export.h>

/// Removes spaces (0x20 only) at both ends.
VESSIK_SPEECH_API std::string trim(std::string str);

/// Lowers ASCII A-Z; every other byte stays.
VESSIK_SPEECH_API std::string toLowerCaseStr(std::string str);

/// The instant as UTC, "%Y%m%dT%H%M%SZ" (e.g. 19700101T000000Z).
VESSIK_SPEECH_API std::string toISO8601Time(time_t& time);

/// Decodes "%XX" escapes and "+" (as a space); malformed escapes are dropped.
VESSIK_SPEECH_API std::string uriDecode(std::string& str);

/// Percent-encodes every byte but letters, digits, ".~_-" (and "/" when `path` is true).
VESSIK_SPEECH_API std::string uriEncode(std::string& str, bool path);
