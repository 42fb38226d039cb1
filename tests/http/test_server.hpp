// A small HTTP/1.1 server on 127.0.0.1 for client tests: it records every request exactly as
// it came (request line, header lines in order, body) and answers with scripted raw bytes,
// or hangs until the client goes away (counted, so tests can see a transfer was aborted).
#pragma once

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavro/runtime/runtime.hpp"

namespace kavro::testing {

// Runs a task to its end from the test's thread (values need no default constructor).
template <class T>
T run(rt::Task<T> task) {
    auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
    auto fut = asio::co_spawn(rt::executor(), wrap(std::move(task)), asio::use_future);
    return std::move(*fut.get());
}

struct RawRequest {
    std::string request_line;               // "GET /x?y HTTP/1.1"
    int on_connection = 0;                  // requests read on the same connection before this one
    std::vector<std::string> header_lines;  // "name: value", in order
    std::string body;

    std::string method() const { return request_line.substr(0, request_line.find(' ')); }
    std::string target() const {
        auto a = request_line.find(' ');
        auto b = request_line.rfind(' ');
        return request_line.substr(a + 1, b - a - 1);
    }
    // Header names in order, as sent.
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& l : header_lines) out.push_back(l.substr(0, l.find(':')));
        return out;
    }
};

struct Reply {
    std::string bytes;                  // written as they are, then the connection is closed
    bool hang = false;                  // never answer; wait for the client to go away
    std::function<bool()> answer_when;  // when set: answer only once it holds (checked every 5 ms)
    bool keep_open = false;             // after the bytes, read the next request on the same connection
    bool drop = false;                  // close the connection at once, without any answer
    // After the bytes: each piece it gives, `pause` apart, until it gives none or the client
    // goes away (a slow, endless or stalling body).
    std::function<std::optional<std::string>()> stream;
    std::chrono::milliseconds pause{0};
};

inline Reply raw_reply(std::string bytes) {
    Reply r;
    r.bytes = std::move(bytes);
    return r;
}
// A complete answer that keeps the connection open for the next request.
inline Reply keep_alive_reply(int status, const std::string& body) {
    Reply r;
    r.bytes = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    r.keep_open = true;
    return r;
}
// The request was read in full; the connection closes without a reply byte.
inline Reply drop_reply() {
    Reply r;
    r.drop = true;
    return r;
}
inline Reply hang_reply() {
    Reply r;
    r.hang = true;
    return r;
}

// A complete answer with a Content-Length.
inline Reply http_reply(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    for (const auto& h : headers) s += h + "\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw_reply(std::move(s));
}

class TestServer {
  public:
    using Handler = std::function<Reply(const RawRequest&)>;

    explicit TestServer(Handler handler)
        : handler_(std::move(handler)),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<RawRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int hanging() const { return hanging_.load(); }
    // Connections accepted and not yet closed by either side.
    int open_connections() const { return open_.load(); }
    int aborted() const { return aborted_.load(); }

    // Waits (generously) until `pred` holds; false on time-out.
    bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
        struct Open {
            std::atomic<int>& n;
            explicit Open(std::atomic<int>& c) : n(c) { ++n; }
            ~Open() { --n; }
        } open(open_);
        try {
            std::string buf;
            for (int on_connection = 0;; ++on_connection) {
                std::size_t n =
                    co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
                RawRequest req;
                req.on_connection = on_connection;
                std::string head = buf.substr(0, n - 4);
                buf.erase(0, n);
                std::size_t pos = head.find("\r\n");
                req.request_line = head.substr(0, pos);
                std::size_t content_length = 0;
                while (pos != std::string::npos) {
                    std::size_t next = head.find("\r\n", pos + 2);
                    std::string line =
                        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                    if (!line.empty()) {
                        req.header_lines.push_back(line);
                        std::string lower = line;
                        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        if (lower.rfind("content-length:", 0) == 0) content_length = std::stoul(line.substr(15));
                    }
                    pos = next;
                }
                if (buf.size() < content_length) {
                    co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                              asio::transfer_exactly(content_length - buf.size()), asio::use_awaitable);
                }
                req.body = buf.substr(0, content_length);
                buf.erase(0, content_length);
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(req);
                }
                Reply reply = handler_(req);
                if (reply.drop) {
                    asio::error_code ec;
                    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
                    co_return;
                }
                if (reply.hang) {
                    ++hanging_;
                    char c;
                    asio::error_code ec;
                    for (;;) {
                        co_await sock.async_read_some(asio::buffer(&c, 1),
                                                      asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) break;
                    }
                    --hanging_;
                    ++aborted_;
                    co_return;
                }
                if (reply.answer_when) {
                    asio::steady_timer timer(io_);
                    while (!reply.answer_when()) {
                        timer.expires_after(std::chrono::milliseconds(5));
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                }
                co_await asio::async_write(sock, asio::buffer(reply.bytes), asio::use_awaitable);
                if (reply.stream) {
                    asio::steady_timer timer(io_);
                    while (auto piece = reply.stream()) {
                        co_await asio::async_write(sock, asio::buffer(*piece), asio::use_awaitable);
                        if (reply.pause.count() > 0) {
                            timer.expires_after(reply.pause);
                            co_await timer.async_wait(asio::use_awaitable);
                        }
                    }
                }
                if (reply.keep_open) continue;
                asio::error_code ec;
                sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
                co_return;
            }
        } catch (const std::exception&) {
        }
    }

    Handler handler_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<RawRequest> requests_;
    std::atomic<int> hanging_{0};
    std::atomic<int> aborted_{0};
    std::atomic<int> open_{0};
};

}  // namespace kavro::testing
