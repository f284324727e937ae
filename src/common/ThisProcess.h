#pragma once
// Internal: the id of this process, read without a system call. The audio path asks on every
// piece whether it runs in a child of fork (a connection, a stream or a runtime made by the
// parent is left alone there), and getpid is a system call each time.

#include <sys/types.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// getpid(), as of the last fork: a child renews it before fork returns there.
pid_t thisProcess();

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
