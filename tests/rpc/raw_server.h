// A loopback HTTP peer that answers every request with fixed bytes, for replies no real
// server would send (cut bodies, huge bodies, silence).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace vzo::rpctest {

// "HTTP/1.1 {status} X" with a Content-Length, then the connection closes.
inline std::string canned(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

class RawServer {
public:
    // respond(request bytes, index) -> bytes to send, or nothing to stay silent until destruction.
    using Responder = std::function<std::optional<std::string>(const std::string&, std::size_t)>;

    // hold: after sending the reply keep the connection open and silent.
    explicit RawServer(Responder respond, bool hold = false) : respond_(std::move(respond)), hold_(hold) {
        fd_ = listen_on_loopback(16, "raw server", port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    bool wait_readable(int fd) const { return rpctest::wait_readable(fd, stop_); }

    // Head, then Content-Length bytes of body.
    std::optional<std::string> read_request(int fd) const {
        std::string data;
        char buf[65536];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            if (!wait_readable(fd)) return std::nullopt;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return data.empty() ? std::nullopt : std::optional(data);
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
                need = end + 4 + length;
            }
        }
        return data;
    }

    void serve() {
        while (wait_readable(fd_)) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            const auto request = read_request(c);
            if (request) {
                std::size_t index;
                {
                    std::lock_guard lock(mu_);
                    index = requests_.size();
                    requests_.push_back(*request);
                }
                const auto reply = respond_(*request, index);
                if (reply) {
                    std::size_t sent = 0;
                    while (sent < reply->size()) {
                        const ssize_t n = ::send(c, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                }
                if (!reply || hold_) {
                    while (wait_readable(c)) {  // silent until the client gives up or we stop
                        char b[256];
                        if (::recv(c, b, sizeof b, 0) <= 0) break;
                    }
                }
            }
            ::close(c);
        }
    }

    Responder respond_;
    bool hold_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace vzo::rpctest
