// The picture of the machine's load, and the team sizes drawn from it.
//
// One picture serves the whole process.  Every module carries a copy of the
// frame, but the first module to start offers its picture through a capsule
// in the frame's runtime module and the others join it at start-up, the way
// they bind corekit's C-level table.  So a module's first call uses what the
// calls of every other module learned, instead of sampling afresh while the
// threads of the region that just ended are still spinning.
//
// Other work is what keeps cores busy apart from this process: over a window
// between two samples, the busy time of all cores less this process's own CPU
// time; at a first sample, or after a long quiet time, also the threads that
// run or wait for a core right now, less this process's own (OpenMP workers
// spinning after a region, BLAS threads after a product), if that is fewer.
#include "origin.hpp"
#include "team.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tovan {

uint32_t team_or_default(uint32_t num_threads) {
    return num_threads ? num_threads : (uint32_t)omp_get_max_threads();
}

namespace detail {
thread_local Work current_work{};
}  // namespace detail

namespace {

// Answers are at least this far apart; between them the last answer holds.
constexpr double kSampleEvery = 0.05;
// The busy time of the system comes in ticks of 10 ms per core, so over a
// short window a core of other work appears or vanishes by rounding alone:
// other work is measured over at least this long when samples that old are
// at hand.
constexpr double kShortestWindow = 0.25;
// A window longer than this averages too much history to be trusted alone.
constexpr double kLongWindow = 1.0;

struct Sample {
    double wall, busy, own;   // monotonic seconds; busy seconds of all cores; this process's CPU seconds
};

struct LoadPicture {
    std::mutex lock;
    std::atomic<uint64_t> answer{0};   // free cores; 0: no answer yet
    double answered = 0;               // when the answer was made
    // The last samples, oldest first; a new one is taken with each answer.
    static constexpr unsigned kKept = 8;
    Sample kept[kKept];
    unsigned count = 0;

    void keep(const Sample& s) {
        if (count == kKept) {
            for (unsigned i = 1; i < kKept; ++i) kept[i - 1] = kept[i];
            --count;
        }
        kept[count++] = s;
    }
    // The sample to measure from at `now`: the newest one at least
    // kShortestWindow old, else the oldest; null when none is kept.
    const Sample* reference(double now) const {
        for (unsigned i = count; i-- > 0;)
            if (now - kept[i].wall >= kShortestWindow) return &kept[i];
        return count ? &kept[0] : nullptr;
    }
};

// The capsule's name carries the layout's version: a module built from other
// sources keeps its own picture rather than misreading this one.
constexpr const char* kPictureCapsule = "tovan.load_picture.2";
constexpr const char* kPictureAttr = "load_picture";

LoadPicture g_own_picture;
LoadPicture* g_picture = &g_own_picture;

// Cores this process may run on.
uint64_t allowed_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return (uint64_t)n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (uint64_t)n : 1;
}

// Whole file into buf (at most size - 1 bytes, NUL-terminated); false on failure.
bool read_small_file(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t r = ::read(fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    ::close(fd);
    buf[got] = 0;
    return got > 0;
}

// Test-only: TOVAN_TEST_PROC=dir reads the system-wide figures from
// dir/loadavg and dir/stat instead of /proc, so that a test can state the
// other work there is; this process's own threads are always the real ones.
// The Python loader (tovan/_native.py) reads the CPU's flags from
// dir/cpuinfo under the same setting.
const char* system_file(const char* name) {
    static const std::string dir = [] {
        const char* v = std::getenv("TOVAN_TEST_PROC");
        return std::string(v && *v ? v : "/proc");
    }();
    thread_local std::string path;
    path = dir + "/" + name;
    return path.c_str();
}

// Threads of this process that run or wait for a core right now, the calling
// one included (the state field of every /proc/self/task/*/stat); 0 when
// unknown.
uint64_t own_runnable() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    uint64_t n = 0;
    char path[320], buf[256];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        if (!read_small_file(path, buf, sizeof buf)) continue;
        // "tid (name) S ...": the name may hold spaces and parentheses.
        const char* p = std::strrchr(buf, ')');
        if (p && p[1] == ' ' && p[2] == 'R') ++n;
    }
    ::closedir(d);
    return n;
}

// Threads of other processes that run or wait for a core right now: the
// first number of /proc/loadavg's fourth field less this process's own.
bool others_runnable(double* out) {
    char buf[256];
    if (!read_small_file(system_file("loadavg"), buf, sizeof buf)) return false;
    double a, b, c;
    unsigned long running = 0, total = 0;
    if (std::sscanf(buf, "%lf %lf %lf %lu/%lu", &a, &b, &c, &running, &total) != 5 || running == 0) return false;
    const uint64_t own = std::max<uint64_t>(1, own_runnable());
    *out = running > own ? (double)(running - own) : 0.0;
    return true;
}

// Busy seconds of all cores since boot (steal included: time the host gave
// to others), from the first line of /proc/stat.
bool busy_seconds(double* out) {
    char buf[512];
    if (!read_small_file(system_file("stat"), buf, sizeof buf)) return false;
    unsigned long long v[8] = {};
    if (std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) < 4)
        return false;
    static const double tick = [] {
        const long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? (double)t : 100.0;
    }();
    // user nice system idle iowait irq softirq steal
    *out = (double)(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    return true;
}

double seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// A positive whole number from the environment, read once; 0 when unset.
uint64_t env_count(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(v, &end, 10);
    return end && *end == 0 ? (uint64_t)x : 0;
}

// Test-only: TOVAN_TEST_GRAIN=g makes every grain g (the free cores then do
// not bound the team), so tests can put every share on a thread of its own
// or all of them on the calling thread whatever the input's size.
uint64_t forced_grain() {
    static const uint64_t g = env_count("TOVAN_TEST_GRAIN");
    return g;
}

// Test-only: TOVAN_TEST_TEAMS=1 reports every team picked for two or more
// shares on standard error, one line "tovan-team <kernel> <team>", so that a
// test can see the team without a clock.
bool report_teams() {
    static const bool on = env_count("TOVAN_TEST_TEAMS") != 0;
    return on;
}

void report_team(uint64_t team) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "tovan-team %s %llu\n", current_kernel_name(),
                                (unsigned long long)team);
    if (n > 0) (void)!::write(2, line, std::min<size_t>((size_t)n, sizeof line - 1));
}

uint64_t pick_team(uint64_t T, Work w) {
    const uint64_t team = team_bound(T);
    if (const uint64_t g = forced_grain()) {
        const uint64_t worth = w.grain ? w.units / g : (g == 1 ? team : 0);
        return std::max<uint64_t>(1, std::min(team, worth));
    }
    uint64_t worth = team;
    if (w.grain) worth = std::min(worth, std::max<uint64_t>(1, w.units / w.grain));
    if (worth <= 1) return 1;
    // Beyond the free cores only for work long enough that a thread waiting
    // for a core delays the call by a small part of it: kBusyGrains grains
    // (several time slices of the system's scheduler) per thread.
    const uint64_t free = detail::free_cores();
    if (worth <= free) return worth;
    const uint64_t long_work = w.grain ? w.units / w.grain / kBusyGrains : 0;
    return std::max(free, std::min(worth, long_work));
}

}  // namespace

namespace detail {

uint64_t free_cores() {
    LoadPicture& S = *g_picture;
    const uint64_t cached = S.answer.load(std::memory_order_relaxed);
    const double now = seconds(CLOCK_MONOTONIC);
    std::unique_lock<std::mutex> hold(S.lock, std::try_to_lock);
    if (!hold.owns_lock()) return cached ? cached : 1;
    if (cached && now - S.answered < kSampleEvery) return cached;
    Sample here{now, 0, seconds(CLOCK_PROCESS_CPUTIME_ID)};
    const bool have_stat = busy_seconds(&here.busy);
    double others = -1, window = 0;
    if (const Sample* from = have_stat ? S.reference(now) : nullptr) {
        window = now - from->wall;
        if (window > 0) others = std::max(0.0, ((here.busy - from->busy) - (here.own - from->own)) / window);
    }
    double runnable;
    if ((others < 0 || window > kLongWindow) && others_runnable(&runnable))
        others = others < 0 ? runnable : std::min(others, runnable);
    const uint64_t cores = allowed_cores();
    // Only whole cores of other work count (a daemon's fraction does not).
    const uint64_t busy_cores = others > 0 ? (uint64_t)(others + 0.2) : 0;
    const uint64_t answer = busy_cores + 1 >= cores ? 1 : cores - busy_cores;
    if (have_stat) S.keep(here);
    S.answered = now;
    S.answer.store(answer, std::memory_order_relaxed);
    return answer;
}

int join_load_picture(PyObject* runtime_module) {
    PyObject* dict = PyModule_GetDict(runtime_module);   // borrowed
    PyObject* offered = PyDict_GetItemString(dict, kPictureAttr);
    if (offered) {
        if (PyCapsule_IsValid(offered, kPictureCapsule))
            g_picture = (LoadPicture*)PyCapsule_GetPointer(offered, kPictureCapsule);
        return 0;
    }
    PyObject* capsule = PyCapsule_New(&g_own_picture, kPictureCapsule, nullptr);
    if (!capsule) return -1;
    const int rc = PyDict_SetItemString(dict, kPictureAttr, capsule);
    Py_DECREF(capsule);
    return rc;
}

}  // namespace detail

uint64_t team_for(uint64_t T, Work w) {
    if (T <= 1) return 1;
    const uint64_t team = pick_team(T, w);
    if (report_teams()) report_team(team);
    return team;
}

}  // namespace tovan
