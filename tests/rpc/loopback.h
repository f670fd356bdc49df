// The listening socket and the stoppable wait shared by the raw test peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace vzo::rpctest {

// A socket listening on an ephemeral loopback port, returned with that port. Non-blocking: a
// connection that goes away between poll() and accept() must not leave the loop blocked where
// the stop flag is never seen.
inline int listen_on_loopback(int backlog, const char* who, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits until fd is readable; false once `stop` is set.
inline bool wait_readable(int fd, const std::atomic<bool>& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
        if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
}

}  // namespace vzo::rpctest
