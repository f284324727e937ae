#pragma once

// Internal: websocketpp's error log, which writes to a std::ostream, turned into run.log lines.
// The library writes nothing to the application's standard streams.

#include <ostream>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The stream to hand an endpoint's error log: each line written to it becomes one run.log line,
/// at info level for websocketpp's "[info]" channel and at warn level otherwise. Shared by every
/// endpoint of the process and safe to write from several threads; it is never destroyed, since
/// endpoints may log until the very end of the process.
std::ostream* errorLogStream();

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
