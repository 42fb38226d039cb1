// The calls of the pages waiting for their answers. Only the main thread adds, answers and
// releases them; a window's calls are released at the latest when the window goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "handles.hpp"
#include "large_answer.hpp"

namespace kavro::shell::gtk {

struct Window;

// A call of the page waiting for its answer.
struct PendingCall {
    ScriptReplyPtr reply;
    const Window* window = nullptr;
    std::uint64_t call = 0;  // the page's number of the call and its document token
    std::string document;
    std::optional<LargeText> large;  // on its way through the module
};

class PendingCalls {
  public:
    // Keeps `call` under a new number, which its answer names.
    std::uint64_t add(PendingCall call);
    // The call waiting under `id`, or none (answered or released).
    PendingCall* find(std::uint64_t id);
    // Takes the call out of the table to answer it.
    std::optional<PendingCall> take(std::uint64_t id);
    // Lets every call of window `w` go without an answer; their commands' answers, when they
    // come, find nothing to answer. Gives how many went.
    std::size_t release(const Window& w);
    std::size_t size() const { return calls_.size(); }

  private:
    std::unordered_map<std::uint64_t, PendingCall> calls_;
    std::uint64_t next_ = 1;
};

}  // namespace kavro::shell::gtk
