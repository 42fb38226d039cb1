#include "bridge.hpp"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <utility>

#include "kavro/common/test_overrides.hpp"
#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/sealed_text.hpp"
#include "memory_trim.hpp"
#include "window.hpp"

namespace kavro::shell::gtk {

namespace {

// The reply of a large answer whose memory file could not be read back.
const std::string& answer_lost() {
    static const std::string text = answer_text(false, R"("the answer could not be handed to the page")");
    return text;
}
// The reply of a call the module settled: the page's bridge has let the call go and ignores
// it; were it ever read, the call would fail rather than resolve with a wrong value.
const std::string& answered_elsewhere() {
    static const std::string text = answer_text(false, R"("answered through the module")");
    return text;
}

// The answer's text up to its value (the mark and the envelope's head), and after it.
std::string_view envelope_head(bool ok) {
    static const std::string heads[2] = {answer_text(false, ""), answer_text(true, "")};
    const std::string& h = heads[ok ? 1 : 0];
    return std::string_view(h).substr(0, h.size() - 1);
}
constexpr std::string_view kEnvelopeTail = "}";

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

struct LargeResult {
    Bridge* bridge;
    std::uint64_t id;
};

}  // namespace

std::string Bridge::random_key() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i) key += hex[rd() % 16];
    return key;
}

// The web processes load the module from a folder made for this run; without it, every
// answer takes the text reply.
void Bridge::init(BackendEvents& events, const ShellConfig& config, WebKitWebContext* context) {
    events_ = &events;
    config_ = &config;
    auto folder = ReplyModuleFolder::create(g_get_user_runtime_dir(), embedded_reply_module());
    if (!folder) {
        std::cerr << "large answers take the text reply: " << folder.error() << "\n";
        return;
    }
    module_folder_.emplace(std::move(folder).value());
    webkit_web_context_set_web_extensions_directory(context, module_folder_->path().c_str());
    const std::string origin(kAppOrigin);
    // Test builds may leave the engine's unpublished exports unused, to take each fallback.
    std::string unused;
    if (config.allow_automation) take_test_override("KAVRO_TEST_ENGINE_FALLBACKS", unused);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new(kModuleParams, origin.c_str(), config.allow_automation ? TRUE : FALSE, unused.c_str()));
    g_signal_connect(context, "user-message-received", G_CALLBACK(&Bridge::on_context_message), this);
    module_ready_ = true;
}

void Bridge::attach(Window& w) {
    const std::string handler(bridge::kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(w.content.get(), signal.c_str(), G_CALLBACK(&Bridge::on_script_message), &w);
    const std::string source = bridge_script(key_);
    const std::string pattern = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(w.content.get(), script.get());
}

std::size_t Bridge::release(const Window& w) {
    document_.clear();
    return pending_.release(w);
}

gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->bridge->handle_message(*w, value, reply);
    return TRUE;
}

namespace {

void refuse(WebKitScriptMessageReply* reply, const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
}

// The UTF-16 length of a message's text, read where it came (the engine's context of script
// messages), without a copy of it: a text over the bound costs nothing more than its coming.
// 0 when it cannot be read.
std::size_t string_units(JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    static constexpr const char* kLengthOf = "kavro-length-of";
    auto* length_of = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kLengthOf));
    if (length_of == nullptr) {
        length_of = jsc_context_evaluate(context, "(function (s) { return s.length; })", -1);
        g_object_set_data_full(G_OBJECT(context), kLengthOf, length_of, g_object_unref);
    }
    if (!jsc_value_is_function(length_of)) return 0;
    GObjectPtr<JSCValue> length(jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE));
    if (!length || !jsc_value_is_number(length.get())) return 0;
    const double units = jsc_value_to_double(length.get());
    return units > 0 ? static_cast<std::size_t>(units) : 0;
}

}  // namespace

void Bridge::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the page of the app origin in this window's main frame: the page script, and
    // with it the per-launch key, exists nowhere else.
    const gchar* page = webkit_web_view_get_uri(w.view);
    if (page == nullptr || !is_app_origin(page)) return refuse(reply, "bridge refused: not the application page");
    if (!jsc_value_is_string(value)) return refuse(reply, "bridge refused: malformed message");
    // The bound before the text is copied out of the engine (read_bridge_message counts again,
    // as it does for a large message's text).
    if (const std::size_t units = string_units(value); units > bridge::kMaxMessageLength)
        return refuse(reply, message_too_large(units).c_str());
    GCharPtr text(jsc_value_to_string(value));
    const std::size_t length = std::strlen(text.get());

    PendingCall pending;
    pending.reply.reset(webkit_script_message_reply_ref(reply));
    pending.window = &w;
    if (length >= bridge::kLargeMessageLength) {
        // A large message the ordinary way (the module could not take it): read on a worker
        // too, so that the main thread stays free for other calls.
        const std::uint64_t id = pending_.add(std::move(pending));
        read_on_worker(id, StagedSource{UniqueFd(), 0, std::move(text), length, false});
        return;
    }
    auto msg = read_bridge_message(std::string_view(text.get(), length), key_);
    if (!msg) return refuse(reply, msg.error().c_str());
    if (!msg->staged.empty()) {
        // A large message: its text comes in a memory file of its own and is read on a worker.
        const std::uint64_t id = pending_.add(std::move(pending));
        claim_staged(id, std::move(msg->staged));
        return;
    }
    pending.call = msg->call;
    pending.document = msg->document;
    const std::uint64_t id = pending_.add(std::move(pending));
    dispatch(w, id, std::move(*msg));
}

void Bridge::dispatch(const Window& w, std::uint64_t id, BridgeMessage msg) {
    if (!msg.document.empty()) document_ = msg.document;
    const bool may_go_large = module_ready_ && w.label == "main" && msg.call != 0;
    CommandReply command_reply([this, id, may_go_large](bool ok, std::string json) {
        // The answer's text is made where the answer comes from (a task's worker: off the
        // main thread); WebKit is touched on the main thread only.
        if (may_go_large && json.size() >= kLargeReplyBytes) {
            if (auto large = seal_large(ok, json)) {
                json = std::string();
                if (backend_.on_main_thread()) {
                    answer_large(id, std::move(*large));
                } else {
                    backend_.post([this, id, large = std::make_shared<LargeText>(std::move(*large))]() mutable {
                        answer_large(id, std::move(*large));
                    });
                }
                return;
            }
        }
        std::string text = answer_text(ok, json);
        json = std::string();
        if (backend_.on_main_thread()) {
            answer(id, text);
        } else {
            backend_.post([this, id, text = std::move(text)] { answer(id, text); });
        }
    });
    events_->on_invoke(w.label, std::move(msg.command), std::move(msg.payload), std::move(command_reply));
}

// --- large messages of the page ---------------------------------------------------------------

gboolean Bridge::on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kLargeMessageMessage) != 0) return FALSE;
    static_cast<Bridge*>(data)->take_staged(message);
    return TRUE;
}

// A large message's text from the module, kept under its ticket until the page's stand-in
// names it (or, when the stand-in came first, read for it now).
void Bridge::take_staged(WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kLargeMessageParams)) || fds == nullptr ||
        g_unix_fd_list_get_length(fds) != 1) {
        return;
    }
    const gchar* ticket = nullptr;
    guint64 size = 0;
    g_variant_get(params, kLargeMessageParamsGet, &ticket, &size);
    // A text the module could not have written (three bytes at most for each character of the
    // bound), or one that did not come whole, is not read: its stand-in is refused.
    UniqueFd fd(size > kMaxLargeMessageBytes ? -1 : g_unix_fd_list_get(fds, 0, nullptr));  // a duplicate
    if (!fd) {
        const std::string why = size > kMaxLargeMessageBytes
                                    ? message_too_large(static_cast<std::size_t>(size / 3), false)
                                    : std::string(StagedMessages::kTooManyWaiting);
        if (auto refused = staged_.text_refused(ticket, why)) answer(refused->id, refused->why);
        return;
    }
    if (auto ready = staged_.text_came(ticket, std::move(fd), size))
        read_on_worker(ready->id, StagedSource{std::move(ready->fd), ready->size, nullptr, 0, true});
}

void Bridge::claim_staged(std::uint64_t id, std::string ticket) {
    std::optional<StagedMessages::Ready> ready;
    std::string why;
    const auto claim = staged_.claim(
        id, ticket, [this](std::uint64_t call) { return pending_.find(call) != nullptr; }, ready, why);
    if (claim == StagedMessages::Claim::Ready) {
        read_on_worker(id, StagedSource{std::move(ready->fd), ready->size, nullptr, 0, true});
    } else if (claim == StagedMessages::Claim::Refused) {
        answer(id, why);
    }
}

namespace {

// A large message read on a worker.
struct StagedRead {
    Bridge* bridge;
    std::uint64_t id;
    StagedSource source;
    std::string key;
    Result<BridgeMessage> message = err(std::string(kMalformedMessage));
};

}  // namespace

void Bridge::read_on_worker(std::uint64_t id, StagedSource source) {
    auto* job = new StagedRead{this, id, std::move(source), key_};
    GTask* task = g_task_new(nullptr, cancel_.get(), &Bridge::on_staged_read, nullptr);
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<StagedRead*>(p); });
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<StagedRead*>(data);
        StagedSource& source = job->source;
        if (source.text) {
            job->message = read_bridge_message(std::string_view(source.text.get(), source.length), job->key);
        } else {
            SealedTextView text(source.fd.get(), source.size);
            if (text.valid()) job->message = read_bridge_message(text.text(), job->key);
        }
        // The text goes as soon as it is read (the module closed its own copy of the memory
        // file): a manual's ~70 MB are not held while the command starts.
        source.fd.reset();
        source.text.reset();
        // A stand-in stands only for a message of its own.
        if (job->message && !job->message->staged.empty()) job->message = err(std::string(kMalformedMessage));
    });
    g_object_unref(task);
}

void Bridge::on_staged_read(GObject*, GAsyncResult* result, gpointer) {
    GTask* task = G_TASK(result);
    if (g_cancellable_is_cancelled(g_task_get_cancellable(task))) return;  // the bridge is gone
    auto* job = static_cast<StagedRead*>(g_task_get_task_data(task));
    Bridge& bridge = *job->bridge;
    PendingCall* p = bridge.pending_.find(job->id);
    if (p == nullptr || p->window == nullptr || !p->window->alive) return;  // let go meanwhile
    if (!job->message) {
        bridge.answer(job->id, job->message.error());
        return;
    }
    // Test builds (automation allowed) mark each large message that came this way.
    if (bridge.config_->allow_automation) {
        std::cout << (job->source.staged ? "[kavro] test: large message read on a worker"
                                         : "[kavro] test: large ordinary message read on a worker")
                  << std::endl;
    }
    p->call = job->message->call;
    p->document = job->message->document;
    bridge.dispatch(*p->window, job->id, std::move(*job->message));
}

void Bridge::answer(std::uint64_t id, std::string_view text) {
    std::optional<PendingCall> call = pending_.take(id);
    if (!call) return;
    // The answer goes back as the reply's message text (answer_text: marked at its start);
    // the page's bridge reads the envelope from it. A script value made here for every
    // answer (the engine's other way of replying) crashed the engine's heap with many
    // answers under way; a text needs no script value on this side.
    webkit_script_message_reply_return_error_message(call->reply.get(), text.data());
    if (text.size() >= kTrimAfterReplyBytes) trim_soon();
}

// The answer's text in a sealed memory file, when a place is free and the file can be made:
// the mark, the envelope and the command's JSON as it is, in UTF-8, written straight into the
// file (the module decodes it; should a byte not be UTF-8, it stands for U+FFFD there).
std::optional<LargeText> Bridge::seal_large(bool ok, std::string_view json) {
    const double ready = wall_ms();
    LargeSlot slot = LargeSlot::take(large_in_flight_);
    if (!slot) return std::nullopt;
    UniqueFd fd(seal_text({envelope_head(ok), json, kEnvelopeTail}));
    if (!fd) return std::nullopt;
    const std::size_t size = envelope_head(ok).size() + json.size() + kEnvelopeTail.size();
    return LargeText{std::move(fd), size, std::move(slot), ready};
}

// The call answered with the large answer's text, the ordinary way.
void Bridge::answer_with_text(std::uint64_t id, const LargeText& large) {
    SealedTextView text(large.fd.get(), large.size);
    answer(id, text.valid() ? text.text() : std::string_view(answer_lost()));
}

// The large answer goes to the page's module; the call stays waiting until the module says
// whether the page has it.
void Bridge::answer_large(std::uint64_t id, LargeText large) {
    PendingCall* p = pending_.find(id);
    if (p == nullptr) return;
    if (!module_ready_ || p->window == nullptr || !p->window->alive) {
        answer_with_text(id, large);
        return;
    }
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    if (g_unix_fd_list_append(fds.get(), large.fd.get(), nullptr) < 0) {  // a duplicate
        answer_with_text(id, large);
        return;
    }
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(kLargeReplyMessage,
                                             g_variant_new(kLargeReplyParams, static_cast<guint64>(p->call),
                                                           p->document.c_str(), static_cast<guint64>(large.size)),
                                             fds.get());
    WebKitWebView* view = p->window->view;
    p->large.emplace(std::move(large));
    webkit_web_view_send_message_to_page(view, message, cancel_.get(), &Bridge::on_large_result,
                                         new LargeResult{this, id});
}

void Bridge::on_large_result(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<LargeResult> r(static_cast<LargeResult*>(data));
    GError* raw = nullptr;
    GObjectPtr<WebKitUserMessage> reply(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    GErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // back end gone
    bool settled = false;
    if (reply) {
        GVariant* params = webkit_user_message_get_parameters(reply.get());
        settled =
            params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(params);
    }
    // No module answered (it did not load in the web process): later answers keep to the
    // text reply.
    if (error && g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE) &&
        r->bridge->module_ready_) {
        std::cerr << "large answers take the text reply: the web process has not loaded the module\n";
        r->bridge->module_ready_ = false;
    }
    r->bridge->finish_large(r->id, settled);
}

// The page has the answer (its bridge lets this reply go), or it does not and the reply
// carries the text.
void Bridge::finish_large(std::uint64_t id, bool settled) {
    PendingCall* p = pending_.find(id);
    if (p == nullptr) return;
    std::optional<LargeText> large = std::move(p->large);
    // Test builds (automation allowed) mark which way each large answer went.
    if (config_->allow_automation && large) {
        std::cout << "[kavro] test: large answer " << (settled ? "settled by the module" : "sent as text")
                  << " (ready at " << std::fixed << large->ready_ms << ")" << std::endl;
    }
    if (settled || !large) {
        answer(id, answered_elsewhere());
    } else {
        answer_with_text(id, *large);
    }
    if (large && large->size >= kTrimAfterReplyBytes) trim_soon();
}

}  // namespace kavro::shell::gtk
