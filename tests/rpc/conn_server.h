// A loopback HTTP peer that keeps connections open between requests and decides, request by
// request, what goes back on the wire: a reply on a kept-alive connection, a close right after
// a whole request was read, or a body produced piece by piece (endless or huge) without ever
// holding it in memory.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace vzo::rpctest {

// "HTTP/1.1 {status} X" with a Content-Length; the connection stays open.
inline std::string kept_alive(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Kept\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class ConnServer {
public:
    struct Action {
        std::string bytes;  // sent first
        // Then called again and again for the next piece to send until it returns false or the
        // peer stops reading.
        std::function<bool(std::string& piece)> more;
        bool close = false;  // close the connection once sent (at once when nothing is sent)

        static Action reply(std::string bytes) { return {std::move(bytes), {}, false}; }
        static Action reply_and_close(std::string bytes) { return {std::move(bytes), {}, true}; }
        static Action close_after_read() { return {{}, {}, true}; }
        static Action stream(std::string head, std::function<bool(std::string&)> more) {
            return {std::move(head), std::move(more), true};
        }
    };
    struct Seen {
        std::string request;
        std::size_t index;       // over the whole server: 0, 1, 2 ...
        std::size_t connection;  // 0 for the first connection accepted, then 1, 2 ...
        std::size_t nth;         // on its connection: 0, 1, 2 ...
    };
    using Responder = std::function<Action(const Seen& request)>;

    explicit ConnServer(Responder respond) : respond_(std::move(respond)) {
        fd_ = listen_on_loopback(64, "conn server", port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ConnServer() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
        ::close(fd_);
    }
    ConnServer(const ConnServer&) = delete;
    ConnServer& operator=(const ConnServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t connections() const { return accepted_.load(); }
    std::size_t closed() const { return closed_.load(); }

private:
    bool wait_readable(int fd) const { return rpctest::wait_readable(fd, stop_); }

    bool send_all(int fd, const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (stop_) return false;
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One request: head, then Content-Length bytes of body; `pending` keeps what follows it.
    std::optional<std::string> read_request(int fd, std::string& pending) const {
        std::size_t need = std::string::npos;
        char buf[65536];
        for (;;) {
            if (need == std::string::npos) {
                const auto end = pending.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::size_t length = 0;
                    const auto at = pending.find("Content-Length: ");
                    if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
                    need = end + 4 + length;
                }
            }
            if (need != std::string::npos && pending.size() >= need) {
                std::string request = pending.substr(0, need);
                pending.erase(0, need);
                return request;
            }
            if (!wait_readable(fd)) return std::nullopt;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd, std::size_t connection) {
        std::string pending;
        for (std::size_t nth = 0;; ++nth) {
            auto request = read_request(fd, pending);
            if (!request) break;
            Seen seen{std::move(*request), 0, connection, nth};
            {
                std::lock_guard lock(mu_);
                seen.index = seen_.size();
                seen_.push_back(seen);
            }
            Action action = respond_(seen);
            bool alive = send_all(fd, action.bytes);
            if (alive && action.more) {
                std::string piece;
                while (alive) {
                    piece.clear();
                    if (!action.more(piece)) break;
                    alive = send_all(fd, piece);
                }
            }
            if (!alive || action.close) break;
        }
        ::close(fd);
        closed_.fetch_add(1);
    }

    void accept_loop() {
        while (wait_readable(fd_)) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            const std::size_t connection = accepted_.fetch_add(1);
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, c, connection] { serve(c, connection); });
        }
    }

    Responder respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> closed_{0};
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

}  // namespace vzo::rpctest
