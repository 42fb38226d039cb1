// One running instance per user: an flock'ed lock file plus a Unix stream socket, both in a
// per-user 0700 runtime folder. A later start hands its working directory and arguments to
// the running instance over the socket; each side checks the other's uid.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::platform {

struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

// Hand-over messages are capped at this size (bytes of the encoded message): far above what
// the system lets one start's argument list reach, so an argument list is handed over whole.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024 * 1024;

std::string encode_hand_over(const HandOver& msg);
Result<HandOver> decode_hand_over(std::string_view bytes);

// $XDG_RUNTIME_DIR when it is an absolute folder owned by the user with no group or other
// access; else `<temp>/<identifier>-<uid>`, created 0700 and checked (owner, mode, no link).
Result<std::filesystem::path> runtime_dir(const std::string& identifier);

// One later start's connection in the running instance: its message is read without ever
// blocking (call read_available whenever the descriptor is readable), then acknowledged.
class HandOverReader {
  public:
    enum class Step {
        NeedMore,  // wait until the descriptor is readable again
        Ready,     // message() holds the whole message
        Failed     // closed early, oversized or malformed: drop it
    };

    explicit HandOverReader(int fd) : fd_(fd) {}  // takes the descriptor (non-blocking)
    ~HandOverReader();
    HandOverReader(const HandOverReader&) = delete;
    HandOverReader& operator=(const HandOverReader&) = delete;

    int fd() const { return fd_; }
    Step read_available();
    const HandOver& message() const { return message_; }
    // Tells the later start that its message is taken. False when that start has gone (it
    // gave up waiting): the message must then be ignored, as the start reported a failure.
    bool acknowledge();

  private:
    int fd_ = -1;
    std::string head_;  // the 4-byte length
    std::string body_;
    HandOver message_;
};

// How long a later start waits for the running instance to take its message.
inline constexpr std::chrono::milliseconds kHandOverWait{30'000};

class SingleInstance {
  public:
    enum class Outcome {
        Primary,      // this process holds the lock and listens
        HandedOver,   // another instance took the arguments: end with 0
        Unreachable,  // another instance holds the lock but did not take the message
        EndAsked      // an end signal came while handing over: end with 0, nothing handed over
    };

    // Takes the lock in `dir` or hands `msg` to the holder, in one message over one
    // connection, waiting up to `wait` for the holder to take it. A holder that has not bound
    // its socket yet is tried again for about a second. For Unreachable, `why` (when given)
    // tells the reason. Once an end signal came (end_signals.hpp), the waits end at once with
    // EndAsked.
    static Result<Outcome> acquire(const std::filesystem::path& dir, const std::string& identifier, const HandOver& msg,
                                   SingleInstance& primary, std::chrono::milliseconds wait = kHandOverWait,
                                   std::string* why = nullptr);

    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // The listening socket (non-blocking); readable when a later start connects.
    int listen_fd() const { return listen_fd_; }

    // Accepts one waiting connection without blocking: none when no start waits. Peers of
    // another uid are refused (and the next waiting one is taken).
    std::unique_ptr<HandOverReader> accept_one();

    // Releases the lock and removes the socket (end).
    void release();

    // A restart: lets go of the lock, so that the new process can take it, but keeps the
    // socket open and watched. take_back() takes the lock again when the new process could not
    // be started; false when another start took it meanwhile.
    void let_go();
    bool take_back();

  private:
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

}  // namespace kavro::platform
