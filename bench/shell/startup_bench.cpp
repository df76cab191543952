// Start-up of the program to a mapped main window, beside a bare WebKitGTK
// program that shows the same window and web view: whole process time from
// the spawn until the process has exited, both closed the way a user closes a
// window (the window manager's WM_DELETE_WINDOW) as soon as the window is
// mapped. One private X server and D-Bus session serve every run; each
// program has its own home folder, made on a first run that is not counted.
// The aim: the program costs at most 1.1 times the bare one.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts a child without waiting for it and returns its pid, or nullopt if it could not be
// started. `argv` must hold at least the program. An empty `env` passes on this process's
// environment, an empty `cwd` keeps the current folder, and a negative `out_fd` discards standard
// output. The caller has to reap the child.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Close-on-exec keeps this descriptor itself out of the child; the copies that dup2 makes on
    // 0, 1 and 2 do not carry the flag and stay open there.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    std::vector<char*> args, envp;
    // The arrays point into the callers' strings, which outlive the spawn call, and each must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH, which lets "Xvfb" and "dbus-daemon" be given as bare names. It
    // returns the error number directly instead of setting errno.
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(null_fd);
    if (err != 0) return std::nullopt;
    return pid;
}

// Reads one line from `fd` (the servers write their address there), for at most 10 s.
std::string read_line(int fd) {
    // Returns what has arrived so far if the pipe ends or time runs out, so an empty result means
    // that nothing was written.
    std::string line;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in steps of 100 ms brings the loop back to its deadline test even when the
        // server stays silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// The private X server and D-Bus session, and our connection to the server.
struct Desktop {
    // A pid of 0 means not started; the destructor skips it.
    pid_t xvfb = 0, bus = 0;
    std::string display, bus_address, error;
    Display* x = nullptr;
    Atom protocols = 0, delete_window = 0;

    // Each step needs the one before it. A failure sets `error` and returns instead of throwing,
    // so the object still counts as constructed and its destructor stops whatever was already
    // started. Users must look at `error` first.
    Desktop() {
        // The pipes are left inheritable on purpose: each server is told the number of its write
        // end on the command line and must find it open.
        int xp[2], bp[2];
        if (pipe(xp) != 0 || pipe(bp) != 0) {
            error = "pipe";
            return;
        }
        auto xs = spawn({"Xvfb", "-displayfd", std::to_string(xp[1]), "-screen", "0", "1600x1000x24", "-nolisten",
                         "tcp"},
                        {}, "", -1);
        // Our copy of the write end must go, or a server that dies without writing would never
        // show as end of file on the read end.
        close(xp[1]);
        if (!xs) {
            error = "Xvfb could not be started";
            return;
        }
        xvfb = *xs;
        const std::string n = read_line(xp[0]);
        close(xp[0]);
        if (n.empty()) {
            error = "Xvfb gave no display";
            return;
        }
        display = ":" + n;
        auto bs = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(bp[1])}, {}, "",
                        -1);
        close(bp[1]);
        // A failed start needs no branch of its own: nothing writes an address, so the empty line
        // below reports it.
        if (bs) bus = *bs;
        bus_address = read_line(bp[0]);
        close(bp[0]);
        if (bus_address.empty()) {
            error = "dbus-daemon gave no address";
            return;
        }
        x = XOpenDisplay(display.c_str());
        if (x == nullptr) {
            error = "the X server does not answer";
            return;
        }
        // Asks for events about the root window's children; this is where the MapNotify events
        // that `run` waits for come from.
        XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
        protocols = XInternAtom(x, "WM_PROTOCOLS", False);
        delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
        // Waits until the server has handled the requests above, so the event selection is in
        // force before any program is started.
        XSync(x, False);
    }
    // The connection is closed while its server is still running. Each child is then asked to end
    // and waited for, so none is left as a zombie.
    ~Desktop() {
        if (x != nullptr) XCloseDisplay(x);
        for (pid_t p : {bus, xvfb}) {
            if (p <= 0) continue;
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }

    // The title of a top-level window, if it has one.
    std::string title(Window w) {
        // Xlib allocates the value and the caller must free it, hence the copy into a string
        // first.
        XTextProperty prop{};
        std::string t;
        if (XGetWMName(x, w, &prop) != 0 && prop.value != nullptr) {
            t.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
            XFree(prop.value);
        }
        return t;
    }

    // Sends the WM_PROTOCOLS message a window manager would send, so the program closes by its
    // normal path instead of being killed. With an empty event mask the event goes to the client
    // that created the window. The flush sends it at once instead of leaving it in Xlib's buffer.
    void close_window(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(delete_window);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, w, False, NoEventMask, &ev);
        XFlush(x);
    }
};

// The Subject constructor calls this, so the desktop is complete before any Subject is. Statics
// are destroyed in reverse order, so the servers outlive the subjects that use them.
Desktop& desktop() {
    static Desktop d;
    return d;
}

struct Run {
    double to_map = 0, total = 0;  // seconds
};

// One program with its own home folder.
class Subject {
public:
    // Makes the home folder and a complete environment for the program. Only PATH is taken from
    // the caller; the user's own settings, display and session bus do not reach the measured
    // program.
    Subject(std::string program, std::string title) : program_(std::move(program)), title_(std::move(title)) {
        char tmpl[] = "/tmp/zz-startup-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) home_ = tmpl;
        const fs::path h = home_;
        fs::create_directories(h / ".config");
        auto& d = desktop();
        const char* path = std::getenv("PATH");
        env_ = {"HOME=" + home_,
                "XDG_CONFIG_HOME=" + (h / ".config").string(),
                "XDG_DATA_HOME=" + (h / ".local/share").string(),
                "XDG_CACHE_HOME=" + (h / ".cache").string(),
                "XDG_RUNTIME_DIR=" + home_,
                "DISPLAY=" + d.display,
                "DBUS_SESSION_BUS_ADDRESS=" + d.bus_address,
                "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                "LANG=C.UTF-8",
                std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    }
    ~Subject() {
        std::error_code ec;
        // An empty name means no folder was made. The error code form is used because a destructor
        // must not throw.
        if (!home_.empty()) fs::remove_all(home_, ec);
    }

    // Spawn, wait for the window to be mapped, close it and wait for the exit.
    std::optional<Run> run(std::string& error) {
        auto& d = desktop();
        // Truncated on each run, so the log holds the output of the latest one only.
        const int out = open((home_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto start = Clock::now();
        // A profiler or tracer may run the program: ZZ_STARTUP_BENCH_WRAP="perf record -o f --".
        std::vector<std::string> argv;
        if (const char* w = std::getenv("ZZ_STARTUP_BENCH_WRAP")) {
            std::string word;
            // The added space ends the last word, which would otherwise never be pushed. "perf
            // record -o f --" gives five arguments, with the program after them. Quotes have no
            // special meaning here.
            for (const char c : std::string(w) + " ") {
                if (c != ' ') {
                    word += c;
                } else if (!word.empty()) {
                    argv.push_back(std::exchange(word, {}));
                }
            }
        }
        argv.push_back(program_);
        auto pid = spawn(argv, env_, home_, out);
        if (out >= 0) close(out);
        if (!pid) {
            error = "could not start " + program_;
            return std::nullopt;
        }
        Run r;
        bool closed = false;
        const auto give_up = start + std::chrono::seconds(60);
        int status = 0;
        while (true) {
            // Xlib may already have read events into its own queue, where poll on the socket
            // cannot see them, so the queue is emptied before each sleep.
            while (XPending(d.x) > 0) {
                XEvent ev;
                XNextEvent(d.x, &ev);
                // After the close request, events are still drained but ignored. Override-redirect
                // windows, such as menus and tooltips, are never the main window.
                if (closed || ev.type != MapNotify || ev.xmap.override_redirect) continue;
                if (d.title(ev.xmap.window) != title_) continue;
                r.to_map = std::chrono::duration<double>(Clock::now() - start).count();
                d.close_window(ev.xmap.window);
                closed = true;
            }
            // Does not block, so one loop can watch both the window events and the child's exit.
            if (waitpid(*pid, &status, WNOHANG) == *pid) break;
            if (Clock::now() > give_up) {
                kill(*pid, SIGKILL);
                waitpid(*pid, &status, 0);
                error = program_ + " did not show and close its window within 60 s";
                return std::nullopt;
            }
            pollfd p{ConnectionNumber(d.x), POLLIN, 0};
            // An exit does not wake this poll, so the timeout limits how late it is noticed: about
            // 1 ms once the close is sent, when the total is at stake, and 5 ms before that.
            poll(&p, 1, closed ? 1 : 5);
        }
        r.total = std::chrono::duration<double>(Clock::now() - start).count();
        if (!closed) {
            error = program_ + " exited before its window was mapped (see " + home_ + "/out.log)";
            return std::nullopt;
        }
        // The exit status has meaning only if the process exited by itself, so a death by signal
        // is caught first and also fails the run.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = program_ + " did not exit cleanly";
            return std::nullopt;
        }
        return r;
    }

private:
    std::string program_, title_, home_;
    std::vector<std::string> env_;
};

Subject& bare() {
    // The title must equal the one bare_window.cpp sets, or its window is never recognised and the
    // run ends at the time limit.
    static Subject s(ZZ_BARE_WINDOW, "Bare");
    return s;
}
Subject& program() {
    // ZZ_STARTUP_BENCH_PROGRAM: another build of the program, to compare two builds.
    static Subject s(std::getenv("ZZ_STARTUP_BENCH_PROGRAM") ? std::getenv("ZZ_STARTUP_BENCH_PROGRAM") : ZZ_PROGRAM,
                     "Zuzorir");
    return s;
}

// Looks at the desktop first, because without a display a run could only fail with a less useful
// message.
bool ready(benchmark::State& state, Subject& s) {
    if (!desktop().error.empty()) {
        state.SkipWithError(desktop().error.c_str());
        return false;
    }
    std::string error;
    if (!s.run(error)) {  // the first run makes the home folder's files
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

void measure(benchmark::State& state, Subject& s) {
    if (!ready(state, s)) return;
    double to_map = 0;
    for (auto _ : state) {
        std::string error;
        auto r = s.run(error);
        if (!r) {
            state.SkipWithError(error.c_str());
            return;
        }
        to_map += r->to_map;
        state.SetIterationTime(r->total);
    }
    // The mean time to the mapped window: 8 runs that add up to 4 s give 4 × 1000 / 8 = 500 ms.
    state.counters["to_map_ms"] = benchmark::Counter(to_map * 1000 / static_cast<double>(state.iterations()));
}

void BM_BareWebKitWindow(benchmark::State& state) { measure(state, bare()); }
void BM_ProgramWindow(benchmark::State& state) { measure(state, program()); }

// Both in turns, so that a change in the machine's load meets both alike; the
// ratio of the medians of whole process times.
void BM_ProgramOverBare(benchmark::State& state) {
    if (!ready(state, bare()) || !ready(state, program())) return;
    std::vector<double> b, p, bm, pm;
    for (auto _ : state) {
        std::string error;
        auto rb = bare().run(error);
        // The program runs only if the bare run succeeded. Either failure leaves `rp` empty with
        // `error` set, so the one test below covers both.
        auto rp = rb ? program().run(error) : std::nullopt;
        if (!rp) {
            state.SkipWithError(error.c_str());
            return;
        }
        b.push_back(rb->total);
        p.push_back(rp->total);
        bm.push_back(rb->to_map);
        pm.push_back(rp->to_map);
        state.SetIterationTime(rp->total);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // With the 15 iterations registered below this is index 7, the true middle; the lambda
        // sorts its own copy.
        return v[v.size() / 2];
    };
    state.counters["bare_ms"] = median(b) * 1000;
    state.counters["program_ms"] = median(p) * 1000;
    state.counters["bare_to_map_ms"] = median(bm) * 1000;
    state.counters["program_to_map_ms"] = median(pm) * 1000;
    state.counters["ratio"] = median(p) / median(b);
}

BENCHMARK(BM_BareWebKitWindow)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramWindow)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramOverBare)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
