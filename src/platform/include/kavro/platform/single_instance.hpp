// One running instance per user: an flock'ed lock file plus a Unix stream socket, both in a
// per-user 0700 runtime folder. A later start hands its working directory and arguments to
// the running instance over the socket; each side checks the other's uid.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::platform {

struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

// Hand-over messages are capped at this size (bytes of the encoded message).
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

std::string encode_hand_over(const HandOver& msg);
Result<HandOver> decode_hand_over(std::string_view bytes);

// $XDG_RUNTIME_DIR when it is an absolute folder owned by the user with no group or other
// access; else `<temp>/<identifier>-<uid>`, created 0700 and checked (owner, mode, no link).
Result<std::filesystem::path> runtime_dir(const std::string& identifier);

class SingleInstance {
public:
    enum class Outcome {
        Primary,     // this process holds the lock and listens
        HandedOver,  // another instance took the arguments: end with 0
        Unreachable  // another instance holds the lock but could not be reached
    };

    // Takes the lock in `dir` or hands `msg` to the holder.
    static Result<Outcome> acquire(const std::filesystem::path& dir, const std::string& identifier,
                                   const HandOver& msg, SingleInstance& primary);

    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // The listening socket (non-blocking); readable when a later start connects.
    int listen_fd() const { return listen_fd_; }

    // Accepts one waiting connection and reads its message. Peers of another uid, oversized
    // or malformed messages are dropped (none).
    std::optional<HandOver> accept_one();

    // Releases the lock and removes the socket (restart, end).
    void release();

private:
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

}  // namespace kavro::platform
