/*
 * Starts a child with posix_spawn, gathers its two output streams through pipes and waits for it
 * under one deadline. Control passes through three stages: drain both pipes until they close, wait
 * for the exit, and, if the deadline passes in either, kill the process group and collect the
 * child. Both pipes are served by a single poll loop, since reading them one after the other could
 * leave the child blocked on the full one. The environment builder supplies a list that callers
 * can pass in as the child's environment.
 */
#include "dsl/rustengine/child_process.hpp"

#include "base/secret_settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;
#include <thread>

namespace zz::rustengine {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit an unrelated file that had reused
// it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Lets a caller store a descriptor directly. Nothing already held is closed, so use it only
  // while empty.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<void, std::string> make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of any program started meanwhile; an inherited write end
  // would hold back end-of-file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  *p.read_end.out() = fds[0];
  *p.write_end.out() = fds[1];
  return {};
}

void append_capped(std::string& dst, const char* data, std::size_t n, std::size_t cap) {
  // Returning here also keeps the subtraction below from wrapping. With a cap of 10, 8 bytes
  // stored and 5 arriving, 2 are appended and 3 dropped.
  if (dst.size() >= cap) return;
  dst.append(data, std::min(n, cap - dst.size()));
}

// Reaps the child; returns false when it has not ended yet (non-blocking mode).
bool reap(pid_t pid, bool block, ChildProcessResult& r) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      // There is no child to collect, so true is returned to stop the caller from waiting for one.
      r.exit_code = -1;
      return true;
    }
    break;
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return true;
}

}  // namespace

std::expected<ChildProcessResult, std::string> run_child_process(const ChildProcessSpec& spec) {
  Pipe out_pipe, err_pipe;
  if (auto ok = make_pipe(out_pipe); !ok) return std::unexpected(ok.error());
  if (auto ok = make_pipe(err_pipe); !ok) return std::unexpected(ok.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made as 1 and 2 do not inherit close-on-exec, so they survive into the new program
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), 2);
  if (!spec.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());

  // Own process group, so a timeout also kills whatever the compiler started
  // (the linker); default signal handling in the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  // The spawn call takes mutable char pointers, so program, args and env are copied. The pointers
  // refer into these strings, which must stay unchanged until the call returns.
  std::string program = spec.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  // Whatever a caller passes, the program's secrets stay in this process.
  std::erase_if(env, [](const std::string& e) { return base::is_secret_setting(std::string_view(e).substr(0, e.find('='))); });
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::strerror(rc));

  // The parent must drop its own write ends, or the reads below would never see end-of-file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  ChildProcessResult result;
  const auto deadline = Clock::now() + spec.time_limit;
  std::array<pollfd, 2> fds{pollfd{out_pipe.read_end.get(), POLLIN, 0},
                            pollfd{err_pipe.read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::array<char, 65536> buf;
  int open_count = 2;
  bool killed = false;

  while (open_count > 0) {
    auto now = Clock::now();
    if (now >= deadline) {
      killed = true;
      break;
    }
    // The cast truncates: with 0.4 ms left it gives 0, and poll would spin, so 1 is added. The
    // 1000 ms ceiling keeps the value within int; the loop simply checks the deadline again.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms + 1, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        append_capped(*sinks[i], buf.data(), static_cast<std::size_t>(got), spec.max_output_bytes);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips entries with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;  // closed; the Fd owner closes it
        --open_count;
      }
    }
  }

  // Both pipes closed: the child normally ends right away; it still gets the
  // rest of its time limit (it may have closed its outputs and kept running).
  // Waited for through a process descriptor: woken the moment it ends.
  if (!killed) {
    if (reap(pid, false, result)) return result;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      Fd guard(pidfd);
      while (true) {
        const auto now = Clock::now();
        if (now >= deadline) {
          killed = true;
          break;
        }
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{pidfd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(wait_ms + 1, 1000)));
        if (n < 0 && errno != EINTR) break;
        // The descriptor turns readable once the child has ended, so this blocking wait returns at
        // once.
        if (n > 0 && reap(pid, true, result)) return result;
      }
    }
  }
  // Without process descriptors (old kernels) the child is polled.
  while (!killed) {
    if (reap(pid, false, result)) return result;
    if (Clock::now() >= deadline) {
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // The blocking wait leaves no zombie behind, and output gathered before the kill stays in the
  // result.
  reap(pid, true, result);
  result.timed_out = true;
  return result;
}

std::vector<std::string> compiler_environment() {
  std::vector<std::string> env = base::child_environment();
  // Any inherited value goes first, so the name appears exactly once.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("RUST_BACKTRACE="); });
  env.push_back("RUST_BACKTRACE=1");
  return env;
}

}  // namespace zz::rustengine
