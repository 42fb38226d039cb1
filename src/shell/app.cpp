#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>

#include "kavro/common/utf8.hpp"
#include "kavro/platform/end_signals.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

bool is_app_origin(std::string_view uri) {
    return uri == kAppOrigin || (uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
                                 uri[kAppOrigin.size()] == '/');
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The authority after "//" (up to the path, query or fragment), read as a URL parser does:
// user information up to the last '@', then the host (a bracketed IPv6 address or a name
// without forbidden characters) and an optional port of decimal digits up to 65535.
bool valid_authority(std::string_view authority, bool special) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : host.substr(1, close - 1)) {
            const bool ok =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            if (!ok) return false;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            port = host.substr(close + 2);
            has_port = true;
        }
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        has_port = true;
        host = host.substr(0, colon);
        if (host.empty()) return false;  // a port without a host
    }
    if (host.empty() && special) return false;
    if (!host.empty() && host.front() != '[') {
        static constexpr std::string_view kForbidden = "#/:<>?@[\\]^|";
        for (char c : host) {
            if (kForbidden.find(c) != std::string_view::npos) return false;
        }
    }
    if (has_port) {
        unsigned long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> absolute_url_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const bool special = is_special_scheme(scheme);
    std::string_view rest = text.substr(colon + 1);
    if (special) {
        // A special scheme's authority may follow any run of slashes and backslashes.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        if (scheme == "file") return scheme;  // its host is a path start or empty: not checked here
    } else if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    } else {
        return scheme;  // an opaque path: no authority
    }
    const std::size_t end = rest.find_first_of(special ? std::string_view("/?#\\") : std::string_view("/?#"));
    if (!valid_authority(rest.substr(0, end), special)) return std::nullopt;
    return scheme;
}

namespace {

void append_u_escape(std::string& out, char32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    const char esc[6] = {'\\',           'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF],
                         hex[unit & 0xF]};
    out.append(esc, 6);
}

}  // namespace

std::string answer_text(bool ok, std::string_view json_text) {
    static constexpr std::string_view kOk = "{\"ok\":true,\"value\":";
    static constexpr std::string_view kFailed = "{\"ok\":false,\"error\":";
    const std::string_view head = ok ? kOk : kFailed;
    // One buffer for the whole text: a large answer's every extra copy costs a fresh block of
    // memory touched page by page. Room for a few escapes; more grow it.
    std::string out;
    out.reserve(kAnswerMark.size() + head.size() + json_text.size() + json_text.size() / 8 + 1);
    out.append(kAnswerMark).append(head);
    std::size_t plain = 0;  // start of the ASCII run not yet copied
    for (std::size_t i = 0; i < json_text.size();) {
        if (static_cast<unsigned char>(json_text[i]) < 0x80) {
            ++i;
            continue;
        }
        out.append(json_text.substr(plain, i - plain));
        // Bytes that are not UTF-8 become U+FFFD by the rule of every other text of ours.
        const Utf8Sequence q = utf8_sequence_at(json_text, i);
        const char32_t cp = q.valid ? q.code_point : 0xFFFD;
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += q.length;
        plain = i;
    }
    out.append(json_text.substr(plain)).append(1, '}');
    return out;
}

// ---------------------------------------------------------------------------------------

Status WindowRef::unminimize() const { return app_->backend().unminimize(label_); }
Status WindowRef::show() const { return app_->backend().show(label_); }
Status WindowRef::set_focus() const { return app_->backend().set_focus(label_); }
Result<std::string> WindowRef::title() const { return app_->backend().title(label_); }

std::optional<std::uint64_t> Channel::id_from(const Json& arg) {
    if (!arg.is_object() || arg.size() != 1) return std::nullopt;
    auto it = arg.find("__channel__");
    if (it == arg.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

void Channel::send(const OrderedJson& message) { post_body(OrderedJson{{"message", message}}); }

void Channel::end() { post_body(OrderedJson{{"end", true}}); }

void Channel::post_body(OrderedJson fields) {
    auto app = app_.lock();
    if (!app) return;
    // Index taken and posted under one lock, so the main thread sees the messages in order.
    std::lock_guard lock(mu_);
    OrderedJson body = {{"index", next_++}};
    for (auto& [k, v] : fields.items()) body[k] = v;
    std::string text = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    std::string label = label_;
    std::uint64_t cb = callback_;
    std::weak_ptr<App> weak = app;
    app->backend().post([weak, label, cb, text = std::move(text)] {
        if (auto a = weak.lock()) a->backend().call_page(label, cb, text);
    });
}

// ---------------------------------------------------------------------------------------

namespace {

std::string saved_program_path(const std::vector<std::string>& args) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return args.empty() ? std::string() : args.front();
}

}  // namespace

App::App(ShellConfig config, std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : config_(std::move(config)), backend_(std::move(backend)), args_(std::move(args)) {
    program_path_ = saved_program_path(args_);
}

App::~App() = default;

void App::emit(std::string_view event, const Json& payload) {
    std::string name(event);
    if (backend_->on_main_thread()) {
        deliver(name, payload);
        return;
    }
    std::weak_ptr<App> weak = weak_from_this();
    backend_->post([weak, name = std::move(name), payload] {
        if (auto a = weak.lock()) a->deliver(name, payload);
    });
}

void App::deliver(const std::string& event, const Json& payload) {
    // Copies: a listener may add or remove listeners.
    auto natives = native_listeners_;
    for (const auto& [name, entry] : natives) {
        if (name == event) entry.second(payload);
    }
    const std::string payload_text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto pages = page_listeners_;
    for (const auto& [id, l] : pages) {
        if (l.event != event) continue;
        // The payload is data: JSON text parsed by the page, never spliced into script.
        std::string body =
            "{\"event\":" + Json(event).dump() + ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload_text + "}";
        backend_->call_page(l.label, l.handler, body);
    }
}

Status App::open_url(std::string_view url) {
    std::string u(url);
    const bool allowed = absolute_url_scheme(u).has_value() && config_.opener_scope && config_.opener_scope(u);
    // The query of a sign-in URL carries its state: texts name the URL without it.
    if (!allowed) return err("Not allowed to open url " + u.substr(0, u.find_first_of("?#")));
    if (backend_->on_main_thread()) return backend_->open_uri(u);
    // The toolkit opens it on the main thread; the caller waits for the outcome there, so a
    // link that cannot be opened fails the call instead of passing for opened.
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> outcome = done->get_future();
    std::weak_ptr<App> weak = weak_from_this();
    backend_->post([weak, u, done] {
        auto a = weak.lock();
        done->set_value(a ? a->backend().open_uri(u)
                          : err("cannot open " + u.substr(0, u.find_first_of("?#")) + ": the application is ending"));
    });
    try {
        return outcome.get();
    } catch (const std::future_error&) {  // the main loop ended before it ran the open
        return err("cannot open " + u.substr(0, u.find_first_of("?#")) + ": the application is ending");
    }
}

std::uint64_t App::listen(std::string event, NativeListener fn) {
    std::uint64_t id = next_listener_++;
    native_listeners_.emplace_back(std::move(event), std::make_pair(id, std::move(fn)));
    return id;
}

std::uint64_t App::listen_page(const std::string& label, std::string event, std::uint64_t handler) {
    std::uint64_t id = next_listener_++;
    page_listeners_.emplace(id, PageListener{label, std::move(event), handler});
    return id;
}

void App::unlisten_page(const std::string& label, std::uint64_t event_id) {
    auto it = page_listeners_.find(event_id);
    if (it != page_listeners_.end() && it->second.label == label) page_listeners_.erase(it);
}

std::optional<WindowRef> App::window(const std::string& label) {
    if (!backend_->has_window(label)) return std::nullopt;
    return WindowRef(*this, label);
}

void App::add_command(std::string name, PluginCommand fn) { commands_[std::move(name)] = std::move(fn); }

void App::on_exit(std::function<void()> fn) {
    std::lock_guard lock(exit_mu_);
    exit_hooks_.push_back(std::move(fn));
}

void App::run_exit_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(exit_mu_);
        hooks.swap(exit_hooks_);
    }
    for (auto& h : hooks) h();
}

void App::exit(int code) {
    run_exit_hooks();
    backend_->end();
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    // Tasks may still wait on the network: the pool is not joined.
    ::_exit(code);
}

void App::on_restart(std::function<void()> before, std::function<void()> undo) {
    std::lock_guard lock(exit_mu_);
    restart_hooks_.emplace_back(std::move(before), std::move(undo));
}

Status App::restart() {
    if (program_path_.empty()) return err("重启失败: 程序文件的路径未知");
    std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks;
    {
        std::lock_guard lock(exit_mu_);
        hooks = restart_hooks_;
    }
    // The new process must find no running instance: the lock goes first. Nothing else is
    // released, so that this process can go on when the new one cannot be started.
    for (auto& h : hooks) {
        if (h.first) h.first();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    std::vector<std::string> args = args_;
    if (args.empty()) args.push_back(program_path_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A clean signal state for the new process: nothing blocked, default handlers, but for an
    // "ignore" of SIGHUP or SIGINT this process inherited (under `nohup`): the new one keeps it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    for (const int s : {SIGHUP, SIGINT}) {
        if (platform::ignored_from_the_start(s)) sigdelset(&all, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // The saved path, not /proc/self/exe: after an update that names the old, replaced file.
    const int rc = ::posix_spawn(&pid, program_path_.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
            if (it->second) it->second();
        }
        return err("重启失败，无法启动程序文件 " + program_path_ + ": " + std::strerror(rc));
    }
    // The new process holds the single instance now: only this one's own files go.
    backend_->end();
    ::_exit(0);
}

void App::on_invoke(const std::string& label, std::string command,
                    std::variant<Json, std::vector<std::uint8_t>> payload, CommandReply reply) {
    if (command.rfind("plugin:", 0) == 0) {
        if (!config_.acl || !config_.acl(label, command)) {
            reply.reject("Command " + command + " not allowed by ACL");
            return;
        }
        auto it = commands_.find(command);
        if (it == commands_.end()) {
            reply.reject("Command " + command + " is not supported by this shell");
            return;
        }
        InvokeRequest req{command, std::move(payload), shared_from_this(), label, reply};
        try {
            it->second(*this, req);
        } catch (const std::exception& e) {
            reply.reject(e.what());
        }
        return;
    }
    InvokeRequest req{command, std::move(payload), shared_from_this(), label, reply};
    bool handled = false;
    try {
        handled = invoke_handler_ && invoke_handler_(req);
    } catch (const std::exception& e) {
        reply.reject(e.what());
        return;
    }
    if (!handled) reply.reject("Command " + command + " not found");
}

AppResponse App::on_app_request(std::string_view url) {
    AppResponse r;
    if (config_.app_protocol) {
        r = config_.app_protocol(url);
    } else {
        r.status = 500;
        r.mime = "text/plain";
        r.body = "asset not found: " + std::string(url);
    }
    bool has_acao = false;
    for (const auto& [k, v] : r.headers) {
        if (strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0) has_acao = true;
    }
    if (!has_acao) r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    return r;
}

void App::on_page_reset(const std::string& label) {
    for (auto it = page_listeners_.begin(); it != page_listeners_.end();) {
        if (it->second.label == label) {
            it = page_listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

void App::on_external_link(const std::string&, const std::string& uri) {
    if (auto s = open_url(uri); !s) std::cerr << "[kavro] " << s.error() << std::endl;
}

void App::on_window_closed(const std::string& label) {
    // Closing the main window ends the program.
    if (label == "main" || !backend_->has_window("main")) backend_->quit();
}

// ---------------------------------------------------------------------------------------

Builder::Builder() : states_(std::make_shared<StateStore>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

void add_core_commands(App& app);  // core_commands.cpp

Result<int> Builder::run(ShellConfig config, std::unique_ptr<Backend> backend, std::vector<std::string> args) {
    auto app = std::make_shared<App>(std::move(config), std::move(backend), std::move(args));
    app->set_states(states_);
    app->set_invoke_handler(handler_);
    add_core_commands(*app);

    // However the run ends from here on (the loop ended, a failure), the exit hooks run: a start
    // that fails after a plugin took something (the single instance's socket) leaves nothing.
    struct EndHooks {
        App& app;
        ~EndHooks() { app.run_exit_hooks(); }
    } end_hooks{*app};
    for (auto& p : plugins_) {
        if (auto s = p->initialize(*app); !s) {
            return err("failed to initialize plugin `" + p->name() + "`: " + s.error());
        }
    }
    // However the run ends from here on, the back end's files go too (before the exit hooks).
    struct EndBackend {
        Backend& backend;
        ~EndBackend() { backend.end(); }
    } end_backend{app->backend()};
    if (auto s = app->backend().init(*app, app->config()); !s) return err(s.error());
    for (const auto& w : app->config().windows) {
        if (auto s = app->backend().create_window(w); !s) return err(s.error());
    }
    // The setup runs before any page exists, so no command call comes before it.
    if (setup_) {
        if (auto s = setup_(*app); !s) {
            return err("Failed to setup app: error encountered during setup hook: " + s.error());
        }
    }
    for (const auto& w : app->config().windows) {
        if (auto s = app->backend().load_page(w.label); !s) return err(s.error());
    }
    app->backend().run();
    app->run_exit_hooks();
    return 0;
}

}  // namespace kavro::shell
