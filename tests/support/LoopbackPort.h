#pragma once

// A free loopback port, for tests that need an address where nothing listens (or where a helper
// program is about to).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rasr_test {

// A loopback port with nothing listening on it (at the moment of the call).
inline int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace rasr_test
