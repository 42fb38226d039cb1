// The end of a test process while transfers hang: its cases return with requests in flight,
// or with their cancellations still on their way, and the process must still end cleanly
// (CTest runs the binary many times in a row: process_end_repeated).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kavro/http/client.hpp"
#include "kavro/runtime/runtime.hpp"

namespace kavro::http {
namespace {

constexpr int kTransfers = 64;

// A listening socket on loopback whose connections are accepted and read but never answered;
// they stay open until the process ends.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hang"; }

    // Accepts `n` connections and reads each one's request head; false when they do not come.
    // The connections are left open.
    bool take_requests(int n) {
        for (int i = 0; i < n; ++i) {
            int c = wait_accept();
            if (c < 0) return false;
            std::string head;
            char buf[512];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 60000) != 1) return false;
                ssize_t got = ::read(c, buf, sizeof buf);
                if (got <= 0) return false;
                head.append(buf, static_cast<std::size_t>(got));
            }
            open_.push_back(c);
        }
        return true;
    }

  private:
    int wait_accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int fd_ = -1;
    int port_ = 0;
    std::vector<int> open_;
};

// Never destroyed: the connections stay open while the process ends.
SilentServer& server() {
    static SilentServer* s = new SilentServer();
    return *s;
}

rt::Task<int> hung_send(std::shared_ptr<Client> client, std::string url) {
    Request r;
    r.url = std::move(url);
    try {
        co_await client->send(std::move(r));
    } catch (const std::exception&) {
        // Cancelled (operation_aborted): the expected end.
    }
    co_return 0;
}

// Its transfers are still in flight, never cancelled, when main returns.
TEST(ProcessEnd, HungTransfersStillInFlightWhenMainReturns) {
    auto client = make_plain_client();
    for (int i = 0; i < kTransfers; ++i) {
        rt::spawn([](std::shared_ptr<Client> c, std::string url) -> rt::Task<void> {
            co_await hung_send(std::move(c), std::move(url));
        }(client, server().url()));
    }
    ASSERT_TRUE(server().take_requests(kTransfers));
}

// The last case: the set is dropped as the case returns, so the cancellations of its hung
// transfers are still being completed on the pool while main returns.
TEST(ProcessEnd, CancelledHungTransfersAtTheEndOfACase) {
    auto client = make_plain_client();
    rt::TaskSet<int> set;
    for (int i = 0; i < kTransfers; ++i) set.spawn(hung_send(client, server().url()));
    ASSERT_TRUE(server().take_requests(kTransfers));
}

}  // namespace
}  // namespace kavro::http
