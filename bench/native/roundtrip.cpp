// Where one bridge call's time goes inside the program, without the web engine: a "page"
// thread plays the web process (it sends a call over a pipe that the main loop watches, as
// the engine's messages arrive, and waits for the answer on a second pipe), and the main
// loop hands the call to the program's own command registry and answers through the GTK
// back end's hop to the main loop, as the bridge does. Three kinds of call, in interleaved
// batches so that a busy machine weighs on each alike:
//   echo       the main loop answers at once, without the registry (the bare shell's floor)
//   immediate  a registry command that runs on the main thread
//   task       a registry command that runs on the worker pool and answers from there
// For the task calls the stages are timed too: main loop to the body's start on a worker,
// the body to its answer, and the answer's way back to the main loop.
// Printed: per kind the median of the batches' means per call and its ratio to the echo,
// the single calls' median and 99th percentile; per stage its median and mean.
//
// Usage: roundtrip [CALLS_PER_BATCH [BATCHES]]   (a test build; prints one JSON object, µs)
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/gtk/backend.hpp"
#include "kavro/shell/shell.hpp"

namespace lib = kavro::lib;
namespace rt = kavro::rt;
namespace shell = kavro::shell;

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

enum class Kind : char { Echo = 'e', Immediate = 'i', Task = 't' };

// The stages of the task call under way (one at a time).
struct Stages {
    Clock::time_point dispatched;
    std::atomic<std::int64_t> body_started{0};
    std::atomic<std::int64_t> answered{0};
    Clock::time_point back_on_main;
};
Stages g_stages;

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
Clock::time_point from_ns(std::int64_t ns) { return Clock::time_point(Clock::duration(ns)); }

void write_byte(int fd, char c) {
    while (::write(fd, &c, 1) != 1) {
    }
}

char read_byte(int fd) {
    char c = 0;
    while (::read(fd, &c, 1) != 1) {
    }
    return c;
}

struct Loop {
    std::unique_ptr<shell::Backend> backend = shell::gtk::make_backend();
    lib::CommandRegistry registry;
    int to_main[2]{};
    int to_page[2]{};
    std::vector<double> stage_to_worker, stage_body, stage_back;

    Loop() {
        if (::pipe2(to_main, O_CLOEXEC) != 0 || ::pipe2(to_page, O_CLOEXEC) != 0) std::abort();
        registry.add_test_command(
            lib::CommandSpec{"bench_echo", lib::Mode::Immediate, {{"value", lib::WireType::Text}}},
            lib::ImmediateBody([](const lib::CallArgs& args) -> lib::CommandResult {
                return kavro::OrderedJson(args.text("value"));
            }));
        registry.add_test_command(lib::CommandSpec{"bench_task", lib::Mode::Task, {{"value", lib::WireType::Text}}},
                                  lib::TaskBody([](lib::CallArgs args) -> rt::Task<lib::CommandResult> {
                                      g_stages.body_started.store(now_ns());
                                      co_return kavro::OrderedJson(args.text("value"));
                                  }));
    }

    // The answer of one call goes back as the bridge's does: at once on the main thread,
    // through the back end's hop from anywhere else.
    shell::CommandReply reply_for(Kind kind) {
        return shell::CommandReply([this, kind](bool, std::string) {
            if (kind == Kind::Task) g_stages.answered.store(now_ns());
            if (backend->on_main_thread()) {
                answer(kind);
            } else {
                backend->post([this, kind] { answer(kind); });
            }
        });
    }

    void answer(Kind kind) {
        if (kind == Kind::Task) {
            g_stages.back_on_main = Clock::now();
            stage_to_worker.push_back(us(g_stages.dispatched, from_ns(g_stages.body_started.load())));
            stage_body.push_back(us(from_ns(g_stages.body_started.load()), from_ns(g_stages.answered.load())));
            stage_back.push_back(us(from_ns(g_stages.answered.load()), g_stages.back_on_main));
        }
        write_byte(to_page[1], 'a');
    }

    void on_call(Kind kind) {
        if (kind == Kind::Echo) {
            answer(kind);
            return;
        }
        shell::InvokeRequest req;
        req.command = kind == Kind::Task ? "bench_task" : "bench_echo";
        req.payload = kavro::Json::parse(R"({"value":"x"})");
        req.reply = reply_for(kind);
        if (kind == Kind::Task) g_stages.dispatched = Clock::now();
        if (!registry.dispatch(req)) std::abort();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!kavro::settings::kTestBuild) {
        std::fprintf(stderr, "roundtrip: needs a test build (its commands are test commands)\n");
        return 2;
    }
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int batches = argc > 2 ? std::atoi(argv[2]) : 7;
    GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
    Loop loop;
    // The pool's workers exist before the first timed call, as in the program after start.
    rt::block_on([]() -> rt::Task<void> { co_return; }());

    loop.backend->watch_fd(loop.to_main[0], [&loop] {
        loop.on_call(static_cast<Kind>(read_byte(loop.to_main[0])));
        return true;
    });

    std::map<char, std::vector<double>> means;
    std::map<char, std::vector<double>> singles;
    std::thread page([&] {
        const Kind kinds[] = {Kind::Echo, Kind::Immediate, Kind::Task};
        for (int b = 0; b < batches; ++b) {
            for (Kind k : kinds) {
                const auto t0 = Clock::now();
                auto& one = singles[static_cast<char>(k)];
                for (int i = 0; i < calls; ++i) {
                    const auto c0 = Clock::now();
                    write_byte(loop.to_main[1], static_cast<char>(k));
                    read_byte(loop.to_page[0]);
                    one.push_back(us(c0, Clock::now()));
                }
                means[static_cast<char>(k)].push_back(us(t0, Clock::now()) / calls);
            }
        }
        loop.backend->post([main_loop] { g_main_loop_quit(main_loop); });
    });
    g_main_loop_run(main_loop);
    page.join();
    g_main_loop_unref(main_loop);

    // Means of batches (what a caller waits on average), then single calls' median and 99th
    // percentile (the usual cost and the tail), then the task call's stages (median, mean).
    const double echo = median(means['e']);
    std::printf("{\"calls\":%d,\"batches\":%d", calls, batches);
    for (auto [k, name] : {std::pair{'e', "echo"}, std::pair{'i', "immediate"}, std::pair{'t', "task"}}) {
        std::printf(",\"%s\":{\"mean_us\":%.2f,\"ratio\":%.3f,\"p50_us\":%.2f,\"p99_us\":%.1f}", name, median(means[k]),
                    median(means[k]) / echo, median(singles[k]), quantile(singles[k], 0.99));
    }
    std::printf(",\"task_stages_us\":{\"to_worker\":[%.2f,%.2f],\"body\":[%.2f,%.2f],\"back_to_main\":[%.2f,%.2f]}}\n",
                median(loop.stage_to_worker), mean(loop.stage_to_worker), median(loop.stage_body),
                mean(loop.stage_body), median(loop.stage_back), mean(loop.stage_back));
    rt::shutdown();
    return 0;
}
