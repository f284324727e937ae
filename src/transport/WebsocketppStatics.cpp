#include "transport/WebsocketppStatics.h"

#include <cstdint>
#include <mutex>

#include <websocketpp/common/network.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

// websocketpp's _htonll (also behind _ntohll) detects the byte order on its first call and stores
// it in a plain `static int typ`: not the thread-safe initialisation of a function-local static
// but an assignment after it, made by whichever thread first frames a message with a 64-bit
// length. Two connections' I/O threads doing so at once is a data race. Calling it once here,
// under std::call_once and before any endpoint thread can exist, leaves only reads for them.
//
// The other function-local statics of websocketpp and asio on our paths are error categories,
// service ids and OpenSSL's init object, all complete once their (thread-safe) initialisation
// is; the static mutexes that guard getservbyport and pre-1.1 OpenSSL need no priming.
//
// Each binary has its own copy of the header-only code and of `typ` (the library hides its
// symbols): this file is compiled into the library and, separately, into the emulator, and each
// calls the function of its own copy.
void primeWebsocketppStatics() {
    static std::once_flag once;
    std::call_once(once, [] { (void)websocketpp::lib::net::_htonll(uint64_t(1)); });
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
