// The peak resident memory of fixed cycles against the simulated game, in virtual time: each
// case runs in a process of its own (forked), from the bot's start-up (template cache built
// afresh) to the end of its run, and its peak resident set is what the system reports for
// that process.
//
//   bench_cycle_memory_bench [--case NAME]...
//
// Without --case every case runs. Cases (3 races of 30 s of throttle unless named otherwise):
//   race1080        a 1920 x 1080 window
//   race1440        a 2560 x 1440 window on a second monitor right of a 1920 x 1080 one
//   race720dark     a 1280 x 720 window, its picture blurred and darkened
//   cycle1080       3 races, 3 purchases and 3 super wheelspins at 1920 x 1080
// Prints one line per case on stdout:
//
//   case=<name> peak_rss_mib=<m> cpu_seconds=<s> as_set=<0|1> engine_buffers_mib=<b>
//        backgrounds_drawn=<n> sprites_drawn=<n>
//
// engine_buffers_mib is the most the engine's searches had in use at once (their share of the
// peak); backgrounds_drawn and sprites_drawn count the simulated game's drawings (its caches
// are bounded, so a walk longer than they keep draws again).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cycle_runner.h"
#include "engine/detail/buffer_pool.h"
#include "sim/renderer.h"

namespace korvane {
namespace {

struct Case {
    const char* name;
    bench::CycleOptions options;
};

std::vector<Case> cases() {
    bench::CycleOptions race;
    race.races = 3;
    race.buys = 0;
    race.cjs = 0;
    bench::CycleOptions wide = race;
    wide.monitors = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    wide.window_position = {1920, 0};
    wide.client_size = {2560, 1440};
    bench::CycleOptions dark = race;
    dark.monitors = {{0, 0, 1920, 1080}};
    dark.client_size = {1280, 720};
    dark.blur_sigma = 1.2;
    dark.brightness_gain = 0.6;
    dark.brightness_offset = -10.0;
    bench::CycleOptions cycle = race;
    cycle.buys = 3;
    cycle.cjs = 3;
    // The same cycle on still pictures, beside the running game's frames of the others.
    bench::CycleOptions still = cycle;
    still.live_frames = false;
    return {{"race1080", race},
            {"race1440", wide},
            {"race720dark", dark},
            {"cycle1080", cycle},
            {"cycle1080still", still}};
}

// Runs one case in a child process; its peak resident set comes back through wait4.
bool run_case(const Case& c) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return false;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        const bench::CycleResult r = bench::run_cycle(c.options);
        char line[128];
        const double engine_mib =
            static_cast<double>(engine::MappingPool::instance().peak_in_use()) / (1 << 20);
        const sim::RenderCacheStats drawn = sim::render_cache_stats();
        const int n = std::snprintf(line, sizeof line, "%.1f %d %.0f %zu %zu", r.cpu_seconds,
                                    r.as_set ? 1 : 0, engine_mib, drawn.backgrounds_drawn,
                                    drawn.sprites_drawn);
        const bool sent = write(pipe_fds[1], line, static_cast<std::size_t>(n)) == n;
        close(pipe_fds[1]);
        _exit(sent ? 0 : 1);
    }
    close(pipe_fds[1]);
    char line[128] = {};
    std::size_t got = 0;
    for (ssize_t n = 0;
         got + 1 < sizeof line && (n = read(pipe_fds[0], line + got, sizeof line - 1 - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    double cpu = 0.0;
    int as_set = 0;
    double engine_mib = 0.0;
    std::size_t backgrounds = 0;
    std::size_t sprites = 0;
    std::sscanf(line, "%lf %d %lf %zu %zu", &cpu, &as_set, &engine_mib, &backgrounds, &sprites);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf(
        "case=%s peak_rss_mib=%.0f cpu_seconds=%.1f as_set=%d engine_buffers_mib=%.0f "
        "backgrounds_drawn=%zu sprites_drawn=%zu\n",
        c.name, static_cast<double>(usage.ru_maxrss) / 1024.0, cpu, ok ? as_set : 0, engine_mib,
        backgrounds, sprites);
    std::fflush(stdout);
    return ok && as_set == 1;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
            wanted.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    bool all_ok = true;
    bool any = false;
    for (const korvane::Case& c : korvane::cases()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
            continue;
        }
        any = true;
        all_ok = korvane::run_case(c) && all_ok;
    }
    if (!any) {
        std::fprintf(stderr, "no such case\n");
        return 2;
    }
    return all_ok ? 0 : 1;
}
