// A small threaded HTTP/1.1 server on 127.0.0.1 for the sign-in tests. Each
// connection carries one request; the handler decides the answer, which may
// also be a stall (nothing sent until the server stops), an endless body, or
// raw bytes as they are, repeated without end or followed by a connection
// held open, as servers that frame their answers by length or by chunks do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cvn::test {

struct Recorded {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
    // Normal: status, headers and body, framed by a Content-Length (unless
    // the headers name a Transfer-Encoding), then the connection closes.
    // Raw: `body` is the whole answer, head included, sent as it is; then
    // `repeat` over and over while the client takes it, if not empty; then,
    // with `hold`, the connection stays open until the client hangs up.
    enum class Mode { Normal, Stall, EndlessBody, Raw };
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::Normal;
    std::chrono::milliseconds delay{0};
    std::string repeat;
    bool hold = false;

    static Reply raw(std::string bytes, bool hold, std::string repeat = {}) {
        Reply reply;
        reply.mode = Mode::Raw;
        reply.body = std::move(bytes);
        reply.hold = hold;
        reply.repeat = std::move(repeat);
        return reply;
    }
};

class LoopbackServer {
public:
    using Handler = std::function<Reply(const Recorded&)>;

    // backlog_only: listen but never accept (connections pile up unanswered).
    explicit LoopbackServer(Handler handler, bool backlog_only = false) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, backlog_only ? 0 : 64);
        if (!backlog_only) acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            // Wakes workers that wait on their client (held, repeating).
            for (int client : clients_) ::shutdown(client, SHUT_RDWR);
        }
        wake_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Bytes written to clients so far.
    std::size_t sent() const { return sent_; }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                ::close(client);
                return;
            }
            clients_.insert(client);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    static bool read_request(int fd, Recorded& out) {
        std::string data;
        char buf[4096];
        std::size_t header_end;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t line_end = data.find("\r\n");
        const std::string first = data.substr(0, line_end);
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        out.method = first.substr(0, sp1);
        out.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
            const std::size_t end = data.find("\r\n", pos);
            const std::string line = data.substr(pos, end - pos);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.headers[name] = value;
            pos = end + 2;
        }
        std::size_t length = 0;
        if (out.has("content-length")) length = std::stoul(out.headers["content-length"]);
        out.body = data.substr(header_end + 4);
        while (out.body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            out.body.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
            sent_ += static_cast<std::size_t>(n);
        }
        return true;
    }

    void wait_until_stopped(std::chrono::milliseconds at_most) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, at_most, [this] { return stopping_; });
    }

    void serve(int fd) {
        Recorded request;
        if (read_request(fd, request)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            const Reply reply = handler_(request);
            if (reply.delay.count() > 0) wait_until_stopped(reply.delay);
            if (reply.mode == Reply::Mode::Stall) {
                wait_until_stopped(std::chrono::minutes(5));
            } else if (reply.mode == Reply::Mode::Raw) {
                send_raw(fd, reply);
            } else {
                std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
                bool chunked = false;
                for (const auto& [name, value] : reply.headers) {
                    head += name + ": " + value + "\r\n";
                    if (name == "Transfer-Encoding") chunked = true;
                }
                if (reply.mode == Reply::Mode::Normal && !chunked)
                    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                head += "\r\n";
                if (send_all(fd, head)) {
                    if (reply.mode == Reply::Mode::Normal) {
                        send_all(fd, reply.body);
                    } else {
                        const std::string chunk(64 * 1024, ' ');
                        for (int i = 0; i < 4096 && send_all(fd, chunk); ++i) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            if (stopping_) break;
                        }
                    }
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.erase(fd);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    void send_raw(int fd, const Reply& reply) {
        if (!send_all(fd, reply.body)) return;
        if (!reply.repeat.empty()) {
            std::string block;
            while (block.size() < 64 * 1024) block += reply.repeat;
            while (!stopping() && send_all(fd, block)) {
            }
            return;
        }
        if (!reply.hold) return;
        // Until the client hangs up (or the server stops, which shuts it down).
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::set<int> clients_;  // connections being served
    std::atomic<std::size_t> sent_{0};
    std::vector<Recorded> requests_;
};

}  // namespace cvn::test
