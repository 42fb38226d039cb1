// The program's side of the page's bridge: the per-launch key and the script that carries it
// into the main window's page, the page's messages, and their replies: the text reply, and
// large answers through the web-process module (reply_module/) in sealed memory files.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compat.hpp"
#include "handles.hpp"
#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/reply_module.hpp"
#include "kavro/shell/shell.hpp"
#include "large_answer.hpp"
#include "pending_calls.hpp"
#include "staged_messages.hpp"

namespace kavro::shell::gtk {

struct Window;

// A large message's text, read on a worker: a sealed memory file of `size` bytes, or the text
// of an ordinary message (`length` bytes).
struct StagedSource {
    UniqueFd fd;
    std::size_t size = 0;
    GCharPtr text;
    std::size_t length = 0;
    bool staged = true;  // came through the module
};

class Bridge {
  public:
    // `backend` hands the answers made on other threads to the main thread.
    explicit Bridge(Backend& backend) : backend_(backend) {}
    // Large answers still on their way find nothing when their results come.
    ~Bridge() { cancel(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Before the first web view of `context`: the module for large answers, when its folder
    // can be made. The calls go to `events`.
    void init(BackendEvents& events, const ShellConfig& config, WebKitWebContext* context);
    // The bridge's script and message handler in the page of window `w` (the main window).
    void attach(Window& w);
    // The window's calls still waiting are let go (its document went, or the window goes);
    // gives how many.
    std::size_t release(const Window& w);
    // The token of the main window's document, as its bridge's last message gave it (empty
    // before the document's first message): the page runs a callback only with it.
    const std::string& document() const { return document_; }
    // How many calls wait for their answers.
    std::size_t waiting() const { return pending_.size(); }
    // Large answers still on their way find nothing when their results come.
    void cancel() { g_cancellable_cancel(cancel_.get()); }
    // The program ends: the module's folder goes (the web processes keep what they loaded).
    void end() {
        cancel();
        module_folder_.reset();
    }

  private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    // The command of call `id` (waiting in `pending_`) runs; its answer goes back to the page.
    void dispatch(const Window& w, std::uint64_t id, BridgeMessage msg);
    static gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data);
    void take_staged(WebKitUserMessage* message);
    void claim_staged(std::uint64_t id, std::string ticket);
    void read_on_worker(std::uint64_t id, StagedSource source);
    static void on_staged_read(GObject*, GAsyncResult* result, gpointer);
    // `text` is followed by a NUL in memory.
    void answer(std::uint64_t id, std::string_view text);
    std::optional<LargeText> seal_large(bool ok, std::string_view json);
    void answer_with_text(std::uint64_t id, const LargeText& large);
    void answer_large(std::uint64_t id, LargeText large);
    static void on_large_result(GObject* source, GAsyncResult* result, gpointer data);
    void finish_large(std::uint64_t id, bool settled);
    static std::string random_key();

    Backend& backend_;
    BackendEvents* events_ = nullptr;
    const ShellConfig* config_ = nullptr;
    std::string key_ = random_key();
    std::string document_;
    std::atomic<int> large_in_flight_{0};  // before pending_: its calls hold places
    PendingCalls pending_;
    StagedMessages staged_{static_cast<std::size_t>(kMaxLargeMessagesAtOnce)};
    std::optional<ReplyModuleFolder> module_folder_;
    bool module_ready_ = false;  // main thread only
    GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
};

}  // namespace kavro::shell::gtk
