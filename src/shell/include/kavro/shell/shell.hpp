// The portable desktop shell: application builder, plugins, shared state, setup hook, event
// loop, windows by label, the invoke bridge, events and channels, the app protocol and the
// permission check of plugin commands. No toolkit type appears here: the one back end lives
// in src/shell/gtk and implements `Backend`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/invoke.hpp"
#include "kavro/shell/state.hpp"

namespace kavro::shell {

// The app protocol: the page lives at this origin. Not "kavro": that is the deep-link scheme.
inline constexpr std::string_view kAppScheme = "kavro-app";
inline constexpr std::string_view kAppOrigin = "kavro-app://localhost";

// True when `uri` belongs to the application's own origin.
bool is_app_origin(std::string_view uri);

// One complete answer of the app protocol.
struct AppResponse {
    int status = 200;
    std::string mime = "text/html";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    std::string path = "/";  // the page, under the app origin
    // Window icon: RGBA rows from the top, 4 bytes per pixel (may be empty).
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
};

struct ShellConfig {
    std::string identifier;
    std::string name;     // product name
    std::string version;  // semantic version text
    std::vector<WindowConfig> windows;
    std::vector<std::string> deep_link_schemes;
    // True when the opener may open `url` (its URL scope).
    std::function<bool(std::string_view url)> opener_scope;
    // Answers one request of the app protocol (the full request URL). Any thread.
    std::function<AppResponse(std::string_view url)> app_protocol;
    // True when window `label` may call the plugin command `command` ("plugin:x|y").
    std::function<bool(std::string_view label, std::string_view command)> acl;
    // The updater: its feed addresses and the base64 minisign public key of its packages.
    std::vector<std::string> update_endpoints;
    std::string update_pubkey;
    // WebKit automation (test builds, started by the driver only).
    bool allow_automation = false;
};

// What a back end reports to the shell; every call comes on the main thread except
// `on_app_request`, which may come on any thread.
class BackendEvents {
  public:
    virtual ~BackendEvents() = default;
    // A bridge call of window `label`. The back end has checked that it comes from the main
    // frame of that window's page at the app origin.
    virtual void on_invoke(const std::string& label, std::string command,
                           std::variant<Json, std::vector<std::uint8_t>> payload, CommandReply reply) = 0;
    virtual AppResponse on_app_request(std::string_view url) = 0;
    // The window's page was replaced (load or reload): its page listeners are gone.
    virtual void on_page_reset(const std::string& label) = 0;
    // A navigation or new-window request to another origin (the page never goes there).
    virtual void on_external_link(const std::string& label, const std::string& uri) = 0;
    virtual void on_window_closed(const std::string& label) = 0;
};

// The toolkit back end. Every method but `post`, `on_main_thread` and `quit` is called on
// the main thread.
class Backend {
  public:
    virtual ~Backend() = default;
    // Starts the toolkit and the web engine. No window yet.
    virtual Status init(BackendEvents& events, const ShellConfig& config) = 0;
    virtual Status create_window(const WindowConfig& window) = 0;
    // Loads the window's page from the app protocol.
    virtual Status load_page(const std::string& label) = 0;
    // Runs the event loop until `quit`.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Runs `fn` on the main thread (from any thread).
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    // Calls `on_readable` on the main thread whenever `fd` is readable, until it returns
    // false; then the watch ends and `on_readable` is dropped.
    virtual void watch_fd(int fd, std::function<bool()> on_readable) = 0;
    // Calls the page callback `callback` of window `label` with `json_payload` as data.
    virtual void call_page(const std::string& label, std::uint64_t callback, const std::string& json_payload) = 0;

    virtual bool has_window(const std::string& label) const = 0;
    virtual Status unminimize(const std::string& label) = 0;
    virtual Status show(const std::string& label) = 0;
    virtual Status set_focus(const std::string& label) = 0;
    virtual Result<std::string> title(const std::string& label) const = 0;
    // Opens `uri` with the system's default handler (the URL as an argument, never a shell
    // command line).
    virtual Status open_uri(const std::string& uri) = 0;
    // The process is about to end (any way it ends): what the back end made for this run
    // outside the process goes. Nothing of the back end is used afterwards.
    virtual void end() {}
};

class App;

// Plugin commands answer one call; `req.reply` must be settled.
using PluginCommand = std::function<void(App& app, InvokeRequest& req)>;

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once, in the order the plugins were added, before the toolkit starts and
    // before any window exists.
    virtual Status initialize(App& app) = 0;
};

// A window found by its label.
class WindowRef {
  public:
    WindowRef(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    Status unminimize() const;
    Status show() const;
    Status set_focus() const;
    Result<std::string> title() const;

  private:
    App* app_;
    std::string label_;
};

// A channel to a page callback: ordered messages {index, message}.
class Channel {
  public:
    Channel(std::weak_ptr<App> app, std::string label, std::uint64_t callback)
        : app_(std::move(app)), label_(std::move(label)), callback_(callback) {}
    // Reads `{"__channel__": <id>}`; none when `arg` is no channel.
    static std::optional<std::uint64_t> id_from(const Json& arg);
    // Sends the next message. Thread-safe; messages keep their order.
    void send(const OrderedJson& message);
    // Sends the end mark {index, end: true}; the page drops the callback once every message
    // before it has been handed on.
    void end();
    std::uint64_t id() const { return callback_; }

  private:
    void post_body(OrderedJson fields);

    std::weak_ptr<App> app_;
    std::string label_;
    std::uint64_t callback_;
    std::atomic<std::uint64_t> next_{0};
    std::mutex mu_;
};

using NativeListener = std::function<void(const Json& payload)>;
using InvokeHandler = std::function<bool(InvokeRequest& req)>;
using SetupHook = std::function<Status(App& app)>;

// The running application. Shared (commands hold it as their AppHandle).
class App final : public AppHandle, public BackendEvents, public std::enable_shared_from_this<App> {
  public:
    App(ShellConfig config, std::unique_ptr<Backend> backend, std::vector<std::string> args);
    ~App() override;

    // AppHandle
    StateStore& states() override { return *states_; }
    void emit(std::string_view event, const Json& payload) override;
    Status open_url(std::string_view url) override;
    std::string identifier() const override { return config_.identifier; }

    const ShellConfig& config() const { return config_; }
    // The process's arguments, the program first; its working directory; the saved absolute
    // path of the program file (taken at start, used for restart and the scheme entry).
    const std::vector<std::string>& args() const { return args_; }
    const std::string& program_path() const { return program_path_; }

    Backend& backend() { return *backend_; }

    // Native listener of `event`; returns its id. Listeners run on the main thread.
    std::uint64_t listen(std::string event, NativeListener fn);

    // Page listeners (plugin:event|listen), per window.
    std::uint64_t listen_page(const std::string& label, std::string event, std::uint64_t handler);
    void unlisten_page(const std::string& label, std::uint64_t event_id);

    std::optional<WindowRef> window(const std::string& label);

    // Plugin commands by full name ("plugin:event|listen").
    void add_command(std::string name, PluginCommand fn);

    // Runs before the process ends or replaces itself (e.g. release the instance lock).
    void on_exit(std::function<void()> fn);
    // Ends the process now with `code` (streams flushed; the worker pool is not joined).
    [[noreturn]] void exit(int code);
    // Runs before a restart starts the new process (e.g. let go of the instance lock), and
    // `undo` after a start that failed (take the lock back), latest first.
    void on_restart(std::function<void()> before, std::function<void()> undo);
    // Runs the restart hooks, starts the program file at the saved path again with the same
    // arguments, and ends this process with 0. Returns only when the new process could not be
    // started; the restart hooks have then been undone and this process goes on as before.
    Status restart();

    // BackendEvents
    void on_invoke(const std::string& label, std::string command, std::variant<Json, std::vector<std::uint8_t>> payload,
                   CommandReply reply) override;
    AppResponse on_app_request(std::string_view url) override;
    void on_page_reset(const std::string& label) override;
    void on_external_link(const std::string& label, const std::string& uri) override;
    void on_window_closed(const std::string& label) override;

    // Builder internals.
    void set_states(std::shared_ptr<StateStore> s) { states_ = std::move(s); }
    void set_invoke_handler(InvokeHandler h) { invoke_handler_ = std::move(h); }

  private:
    struct PageListener {
        std::string label;
        std::string event;
        std::uint64_t handler;
    };
    void deliver(const std::string& event, const Json& payload);
    void run_exit_hooks();

    ShellConfig config_;
    std::unique_ptr<Backend> backend_;
    std::vector<std::string> args_;
    std::string program_path_;
    std::shared_ptr<StateStore> states_ = std::make_shared<StateStore>();
    InvokeHandler invoke_handler_;
    std::unordered_map<std::string, PluginCommand> commands_;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, NativeListener>>> native_listeners_;
    std::map<std::uint64_t, PageListener> page_listeners_;
    std::uint64_t next_listener_ = 1;
    std::vector<std::function<void()>> exit_hooks_;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> restart_hooks_;
    std::mutex exit_mu_;

    friend class Builder;  // runs the exit hooks when the event loop has ended
};

class Builder {
  public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& setup(SetupHook hook);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_->manage<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);

    // Builds the application (plugins initialised in the order added), starts the toolkit,
    // creates the windows, runs the setup hook, loads the pages and runs the event loop.
    // Gives 0 when the last window closed, or the fatal error text of a failed run:
    // "failed to initialize plugin `{name}`: {error}", "Failed to setup app: error
    // encountered during setup hook: {error}", or the back end's error.
    Result<int> run(ShellConfig config, std::unique_ptr<Backend> backend, std::vector<std::string> args);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    std::shared_ptr<StateStore> states_;
    InvokeHandler handler_;
};

// Event names: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// An absolute URL: a scheme (letter, then letters, digits, '+', '-', '.'), ':', no blank or
// control character, and, where an authority follows, a host without forbidden characters
// (a bracketed IPv6 address, or for http(s) and the other special schemes a non-empty name)
// and a port of decimal digits no larger than 65535. Gives the scheme in lower case.
std::optional<std::string> absolute_url_scheme(std::string_view text);

// The page-side bridge script (window.__KAVRO__), with the per-launch key that the back end
// checks on every message. It posts to the handler bridge::kHandlerName.
std::string bridge_script(std::string_view key);

// One page message as the bridge hands it on: the command and its arguments (a JSON value,
// or the bytes of a binary payload).
struct BridgeMessage {
    std::string command;
    std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
    // The page's number of the call and its document's token ("id", "doc"): 0 and empty when
    // the message has none (or not of that shape). A large answer can reach the page by
    // another way than the reply; the page settles a call that way only with both.
    std::uint64_t call = 0;
    std::string document;
    // A large message's stand-in: the ticket of its text, sent to the program another way;
    // the rest of the message is then read from that text.
    std::string staged;
};

inline constexpr std::string_view kMalformedMessage = "bridge refused: malformed message";
inline constexpr std::string_view kUnknownSender = "bridge refused: unknown sender";

// The most values a page message may hold outside its binary payload (each array, object
// member and scalar is one): what the program builds from a message stays within about a
// hundred bytes a value besides its texts, whatever the message holds.
inline constexpr std::size_t kMaxMessageValues = std::size_t{1} << 20;

// The refusal of a message over the bound (bridge::kMaxMessageLength UTF-16 units of its JSON
// text), the page's own text: "bridge refused: message too large (N characters, at most M)",
// "at least N" when only that much was counted; and of one of more values than
// kMaxMessageValues: "bridge refused: message too large (N values, at most M)"; and of one
// nested deeper than bridge::kMaxMessageDepth: "bridge refused: message too large (at least
// 128 levels, at most 127)". The page's bridge refuses with the same texts.
std::string message_too_large(std::size_t characters, bool exact = true);
std::string message_too_many_values(std::size_t values);
std::string message_too_deep();
// The UTF-16 length of a UTF-8 text (of well-formed UTF-8: exact).
std::size_t utf16_length(std::string_view utf8);

// Reads a page message, the JSON text {"key", "cmd", "args" | "bytes", "id", "doc"}: fails with
// kMalformedMessage (not JSON, no command text, a byte outside 0..255), kUnknownSender (the key
// is not this launch's `key`) or one of the texts of message_too_large, message_too_many_values
// and message_too_deep. The binary payload is read as bytes, not as a value a byte; a message
// over any bound is refused before any of its values is built. A lone surrogate's escape in a
// text stands for U+FFFD (the strict reader's rule).
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key);

// Leads the text of a reply that carries an answer (bridge_protocol.hpp).
inline constexpr std::string_view kAnswerMark = bridge::kAnswerMark;

// The text of an answer as the page's bridge reads it: kAnswerMark, then the envelope
// {"ok":true,"value":V} or {"ok":false,"error":E}, with every character beyond ASCII written as
// a \u escape (two for one beyond U+FFFF; a byte that is not UTF-8 as U+FFFD). `json_text` is
// JSON, whose characters beyond ASCII stand only inside its strings, so the escapes keep its
// value; an all-ASCII text is one byte a character in the engine (not two) from the reply's
// conversion to the page's parse.
std::string answer_text(bool ok, std::string_view json_text);

}  // namespace kavro::shell
