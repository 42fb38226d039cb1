#include "kavro/shell/plugins.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "kavro/build_settings.hpp"
#include "kavro/platform/end_signals.hpp"
#include "kavro/platform/saved_files.hpp"
#include "kavro/platform/scheme_registration.hpp"
#include "kavro/platform/single_instance.hpp"

namespace kavro::shell {

namespace {

std::string current_dir() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof(buf)) != nullptr) return buf;
    return {};
}

// ---------------------------------------------------------------- single instance

// How long a later start waits for the running instance to take its arguments (test builds
// may shorten it through KAVRO_TEST_HANDOVER_WAIT_MS).
std::chrono::milliseconds hand_over_wait() {
    if constexpr (settings::kTestBuild) {
        if (const char* v = std::getenv("KAVRO_TEST_HANDOVER_WAIT_MS"); v != nullptr && *v != '\0') {
            return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
        }
    }
    return platform::kHandOverWait;
}

class SingleInstancePlugin final : public Plugin {
  public:
    explicit SingleInstancePlugin(SecondInstanceCallback cb) : callback_(std::move(cb)) {}
    std::string name() const override { return "single-instance"; }

    Status initialize(App& app) override {
        // Asked to end while the start got here (end_signals.hpp): nothing of it exists yet.
        if (platform::end_requested()) app.exit(0);
        auto dir = platform::runtime_dir(app.identifier());
        if (!dir) {
            std::cerr << "[kavro] single instance check skipped: " << dir.error() << std::endl;
            return {};
        }
        platform::HandOver msg{current_dir(), app.args()};
        std::string why;
        auto outcome =
            platform::SingleInstance::acquire(dir.value(), app.identifier(), msg, *instance_, hand_over_wait(), &why);
        if (!outcome) {
            std::cerr << "[kavro] single instance check skipped: " << outcome.error() << std::endl;
            return {};
        }
        switch (outcome.value()) {
            case platform::SingleInstance::Outcome::HandedOver:
            case platform::SingleInstance::Outcome::EndAsked: app.exit(0);
            case platform::SingleInstance::Outcome::Unreachable:
                // Another instance holds the lock: never a second full instance beside it.
                return err("another instance is running but did not take this start's arguments: " + why);
            case platform::SingleInstance::Outcome::Primary: break;
        }
        auto instance = instance_;
        app.on_exit([instance] { instance->release(); });
        // Asked to end meanwhile: the socket goes with the exit hooks.
        if (platform::end_requested()) app.exit(0);
        // No other instance runs now, so the temporary files of the saved files that are still
        // there were left by saves a kill cut short (a live writer's file is never touched).
        platform::remove_interrupted_saves();
        // A restart that cannot start the new program keeps this instance as it was: the lock
        // is taken back and the socket was never closed.
        app.on_restart([instance] { instance->let_go(); },
                       [instance] {
                           if (!instance->take_back()) {
                               std::cerr << "[kavro] the instance lock could not be taken back after a failed restart"
                                         << std::endl;
                           }
                       });
        std::weak_ptr<App> weak = app.weak_from_this();
        SecondInstanceCallback cb = callback_;
        // Each later start's connection is read as its bytes arrive, never waiting on the main
        // thread; its message is acted on once, and only when its start is still there to be
        // told (a start that gave up has reported a failure).
        app.backend().watch_fd(instance->listen_fd(), [weak, instance, cb] {
            auto a = weak.lock();
            if (!a || instance->listen_fd() < 0) return false;  // the socket is gone: so is the watch
            while (auto conn = instance->accept_one()) {
                std::shared_ptr<platform::HandOverReader> reader(std::move(conn));
                auto step = [weak, reader, cb] {
                    const auto got = reader->read_available();
                    if (got == platform::HandOverReader::Step::NeedMore) return true;
                    if (got == platform::HandOverReader::Step::Ready && reader->acknowledge()) {
                        if (auto app = weak.lock(); app && cb) cb(*app, reader->message().args, reader->message().cwd);
                    }
                    return false;
                };
                if (step()) a->backend().watch_fd(reader->fd(), step);
            }
            return true;
        });
        return {};
    }

  private:
    SecondInstanceCallback callback_;
    std::shared_ptr<platform::SingleInstance> instance_ = std::make_shared<platform::SingleInstance>();
};

// ---------------------------------------------------------------- opener

class OpenerPlugin final : public Plugin {
  public:
    std::string name() const override { return "opener"; }
    Status initialize(App& app) override {
        app.add_command("plugin:opener|open_url", [](App& a, InvokeRequest& req) {
            const Json* o = req.args_object();
            auto it = o ? o->find("url") : Json::const_iterator();
            if (o == nullptr || it == o->end() || !it->is_string()) {
                return req.reply.reject("missing or invalid argument `url`");
            }
            if (auto with = o->find("with"); with != o->end() && !with->is_null()) {
                return req.reply.reject("opening with a named program is not supported");
            }
            if (auto s = a.open_url(it->get<std::string>()); !s) return req.reply.reject(s.error());
            req.reply.resolve(nullptr);
        });
        return {};
    }
};

// ---------------------------------------------------------------- deep link

class DeepLinkPlugin final : public Plugin {
  public:
    std::string name() const override { return "deep-link"; }
    Status initialize(App& app) override {
        auto state = std::make_shared<DeepLink>(app.config().deep_link_schemes);
        app.states().manage(state);
        app.add_command("plugin:deep-link|get_current", [state](App&, InvokeRequest& req) {
            auto cur = state->current();
            if (!cur) return req.reply.resolve(nullptr);
            req.reply.resolve(OrderedJson::array({*cur}));
        });
        // A start through a link: announced now, before anything listens.
        state->handle_args(app, app.args());
        return {};
    }
};

// ---------------------------------------------------------------- process

class ProcessPlugin final : public Plugin {
  public:
    std::string name() const override { return "process"; }
    Status initialize(App& app) override {
        app.add_command("plugin:process|exit", [](App& a, InvokeRequest& req) {
            int code = 0;
            if (const Json* o = req.args_object()) {
                auto it = o->find("code");
                if (it != o->end() && it->is_number_integer()) code = static_cast<int>(it->get<std::int64_t>());
            }
            a.exit(code);
        });
        app.add_command("plugin:process|restart", [](App& a, InvokeRequest& req) {
            auto s = a.restart();  // returns only on failure
            req.reply.reject(s ? std::string("restart failed") : s.error());
        });
        return {};
    }
};

}  // namespace

std::optional<std::string> DeepLink::link_from_args(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& schemes) {
    if (args.size() != 2) return std::nullopt;
    const std::string& url = args[1];
    auto scheme = absolute_url_scheme(url);
    if (!scheme) return std::nullopt;
    for (const auto& s : schemes) {
        if (s == *scheme) return url;
    }
    return std::nullopt;
}

bool DeepLink::handle_args(App& app, const std::vector<std::string>& args) {
    auto link = link_from_args(args, schemes_);
    if (!link) return false;
    {
        std::lock_guard lock(mu_);
        current_ = *link;
    }
    app.emit("deep-link://new-url", Json::array({*link}));
    return true;
}

Status DeepLink::register_schemes(const App& app) const {
    for (const auto& scheme : schemes_) {
        if (auto s =
                platform::register_url_scheme(scheme, app.config().identifier, app.config().name, app.program_path());
            !s) {
            return s;
        }
    }
    return {};
}

std::optional<std::string> DeepLink::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace kavro::shell
