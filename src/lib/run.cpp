#include "kavro/lib/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "kavro/build_settings.hpp"
#include "kavro/common/exception_text.hpp"
#include "kavro/context/context.hpp"
#include "kavro/feishu_auth/login_state.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/plugins.hpp"
#include "kavro/shell/updater/plugin.hpp"

namespace kavro::lib {

namespace {

constexpr std::size_t kContextStack = 0x800000;  // 8 MiB

[[noreturn]] void end_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Tasks may still wait on the network: the worker pool is not joined.
    ::_exit(code);
}

struct ContextJob {
    std::optional<context::AppContext> result;
    std::exception_ptr failure;
};

void* context_builder_shim(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "kavro-context");
    try {
        job->result.emplace(context::build_app_context(context::embedded_assets(), context::script_hashes()));
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

// The test-only commands: an echo on the main thread, a pause on the worker pool, and a
// main thread kept busy (a running instance that answers nothing for a while).
void add_test_commands(CommandRegistry& registry) {
    if (!settings::kTestBuild || registry.is_bound("test_echo")) return;
    registry.add_test_command(
        CommandSpec{"test_echo", Mode::Immediate, {{"value", WireType::Text}}},
        ImmediateBody([](const CallArgs& args) -> CommandResult { return OrderedJson(args.text("value")); }));
    registry.add_test_command(CommandSpec{"test_block_main", Mode::Immediate, {{"ms", WireType::U32}}},
                              ImmediateBody([](const CallArgs& args) -> CommandResult {
                                  // Marks the suites wait on: the main thread is busy from here on.
                                  std::cout << "[kavro] test: main thread busy for " << args.u32("ms") << " ms"
                                            << std::endl;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(args.u32("ms")));
                                  std::cout << "[kavro] test: main thread free" << std::endl;
                                  return OrderedJson(nullptr);
                              }));
    registry.add_test_command(CommandSpec{"test_sleep", Mode::Task, {{"ms", WireType::U32}}},
                              TaskBody([](CallArgs args) -> rt::Task<CommandResult> {
                                  // 0 ms: the hop to the worker pool and back alone, no timer.
                                  if (args.u32("ms") > 0)
                                      co_await rt::sleep_for(std::chrono::milliseconds(args.u32("ms")));
                                  co_return OrderedJson(nullptr);
                              }));
}

// Test builds: with KAVRO_BENCH_START_MARK set, the first command call prints its wall-clock
// time once; the start-up benchmark takes it against the moment it started the process. The
// first few calls after it print their names and times too (where the first screen's own calls
// come in the start).
constexpr int kMarkedCalls = 8;

bool dispatch_with_start_mark(shell::InvokeRequest& req) {
    static std::atomic<int> calls{0};
    const int n = calls.fetch_add(1);
    if (n < kMarkedCalls) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (n == 0) std::printf("[kavro] first command %lld\n", static_cast<long long>(ns));
        std::printf("[kavro] command %d %s %lld\n", n + 1, req.command.c_str(), static_cast<long long>(ns));
        std::fflush(stdout);
    }
    return dispatch_command(req);
}

shell::InvokeHandler program_invoke_handler() {
    if (settings::kTestBuild && std::getenv("KAVRO_BENCH_START_MARK") != nullptr) return &dispatch_with_start_mark;
    return &dispatch_command;
}

shell::ShellConfig shell_config(std::shared_ptr<const context::AppContext> ctx) {
    shell::ShellConfig c;
    c.identifier = ctx->config.identifier;
    c.name = ctx->config.display_name;
    c.version = ctx->config.version;
    for (const auto& w : ctx->config.window_list) {
        if (!w.create) continue;
        shell::WindowConfig wc;
        wc.label = w.label;
        wc.title = w.title;
        wc.width = static_cast<int>(w.width);
        wc.height = static_cast<int>(w.height);
        wc.min_width = static_cast<int>(w.min_width.value_or(0));
        wc.min_height = static_cast<int>(w.min_height.value_or(0));
        wc.resizable = w.resizable;
        // The page is served at the origin's root so that the interface's routes start at "/".
        wc.path = (w.url == "index.html" || w.url == "/index.html") ? "/" : w.url;
        wc.icon_rgba.assign(ctx->icon.rgba.begin(), ctx->icon.rgba.end());
        wc.icon_width = static_cast<int>(ctx->icon.width);
        wc.icon_height = static_cast<int>(ctx->icon.height);
        c.windows.push_back(std::move(wc));
    }
    c.deep_link_schemes = ctx->config.plugins.deep_link.schemes;
    c.update_endpoints = ctx->config.plugins.updater.endpoints;
    c.update_pubkey = ctx->config.plugins.updater.pubkey;
    c.opener_scope = [ctx](std::string_view url) { return context::opener_url_allowed(*ctx, url); };
    c.app_protocol = [ctx](std::string_view url) {
        context::AssetResponse a = context::serve_app_url(*ctx, url, shell::kAppOrigin);
        shell::AppResponse r;
        r.status = a.status;
        r.mime = std::move(a.mime);
        r.headers = std::move(a.headers);
        r.body = std::move(a.body);
        return r;
    };
    c.acl = [ctx](std::string_view label, std::string_view command) {
        // The back end hands over calls of the application's own page only.
        return context::acl_allows(*ctx, label, command, context::CallOrigin::Local);
    };
    c.allow_automation = settings::kTestBuild && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    return c;
}

}  // namespace

int run(std::vector<std::string> args, const BackendFactory& make_backend) {
    shell::Builder builder;
    builder.plugin(shell::single_instance_plugin(&on_second_instance))
        .plugin(shell::opener_plugin())
        .plugin(shell::deep_link_plugin())
        .plugin(shell::updater::updater_plugin())
        .plugin(shell::process_plugin())
        .setup(&setup_app)
        .manage(std::make_shared<feishu_auth::LoginState>())
        .invoke_handler(program_invoke_handler());
    add_test_commands(program_registry());

    // The context is built on a thread of its own with an 8 MiB stack.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &context_builder_shim, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::cerr << "The generated application context failed during creation: "
                  << (job.failure ? exception_text(job.failure) : "no context") << std::endl;
        return 101;
    }
    auto ctx = std::make_shared<const context::AppContext>(std::move(*job.result));

    auto result = builder.run(shell_config(ctx), make_backend(), std::move(args));
    if (!result) {
        std::cerr << "error while running the application: " << result.error() << std::endl;
        return 101;
    }
    return result.value();
}

int process_main(int argc, char** argv, const BackendFactory& make_backend) {
    std::vector<std::string> args(argv, argv + argc);
    int code = 101;
    try {
        code = run(std::move(args), make_backend);
    } catch (const std::exception& e) {
        std::cerr << "error while running the application: " << e.what() << std::endl;
        code = 101;
    } catch (...) {
        std::cerr << "error while running the application: unknown error" << std::endl;
        code = 101;
    }
    end_process(code);
}

}  // namespace kavro::lib
