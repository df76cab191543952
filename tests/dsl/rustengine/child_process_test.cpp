/*
 * Runs small shell scripts through run_child_process and checks the captured output, the exit
 * status, and how the time limit, output cap, environment and folder of a ChildProcessSpec take
 * effect. Most tests build their spec with sh(), and some change a field before the run. A program
 * that can't start gives an error, whereas a non-zero exit or a timeout still gives a result whose
 * success() is false. The last test runs no child: it checks the list that compiler_environment()
 * builds from the variables of the test process.
 */
#include "dsl/rustengine/child_process.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>

namespace zz::rustengine {
namespace {

// The environment holds just a PATH, enough to find head, sleep and env. The default limit of 20
// seconds is far above what the scripts need, so it only matters when one hangs.
ChildProcessSpec sh(std::string script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ChildProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = {"PATH=/usr/bin:/bin"};
  s.time_limit = limit;
  return s;
}

TEST(ChildProcess, CapturesBothStreamsAndExitStatus) {
  auto r = run_child_process(sh("echo out; echo err >&2; exit 7"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->timed_out);
}

// Far more than a pipe holds on both streams at once: a runner that reads one
// stream to its end before the other would deadlock here.
TEST(ChildProcess, DrainsLargeOutputOnBothStreams) {
  auto r = run_child_process(
      sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 1000 /dev/zero >&2"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3001000u);
}

TEST(ChildProcess, OutputBeyondTheCapIsReadButDropped) {
  auto spec = sh("head -c 500000 /dev/zero");
  spec.max_output_bytes = 1000;
  auto r = run_child_process(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  // The child wrote 500000 bytes and still succeeded, so reaching the cap must neither stop the
  // reading nor end the child.
  EXPECT_EQ(r->out.size(), 1000u);
}

// A hung child and the processes it started are killed at the time limit,
// even when the grandchild holds the output pipes open.
TEST(ChildProcess, HungChildIsKilledWithItsGroup) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_child_process(sh("sleep 60 & echo started; sleep 60", std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->term_signal, SIGKILL);
  // Waiting for the pipes to close by themselves would take the full 60 seconds of the background
  // sleep.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ChildProcess, ChildSeesOnlyTheGivenEnvironmentAndFolder) {
  ::setenv("ZZ_RUSTENGINE_TEST_SECRET", "s3cret", 1);
  auto spec = sh("env; pwd");
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=1"};
  spec.working_dir = "/";
  auto r = run_child_process(spec);
  ::unsetenv("ZZ_RUSTENGINE_TEST_SECRET");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->out, ::testing::HasSubstr("ONLY=1\n"));
  EXPECT_THAT(r->out, ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(r->out, ::testing::EndsWith("\n/\n"));
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  ChildProcessSpec s;
  s.program = "/nonexistent/rustc";
  auto r = run_child_process(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ChildProcess, CompilerGetsTheProgramEnvironmentLessItsSecrets) {
  struct Setting {
    const char* name;
    const char* value;
    bool passed;
  };
  const std::vector<Setting> settings = {
      {"RUSTUP_HOME", "/opt/rustup", true},
      {"CARGO_HOME", "/opt/cargo", true},
      {"RUSTUP_TOOLCHAIN", "stable", true},
      {"RUST_BACKTRACE", "0", false},  // replaced by 1
      {"ZUZORIR_KEY_SALT", "s3cret-salt", false},
      {"ZUZORIR_TBC_SIGNING_KEY", "s3cret-key", false},
      {"MISTRAL_API_KEY", "s3cret-api", false},
      {"ZZ_CTRADER_CLIENT_SECRET", "s3cret-client", false},
      {"ZZ_HISTORY_STORAGE_SEED", "s3cret-seed", false},
  };
  for (const auto& s : settings) ::setenv(s.name, s.value, 1);
  auto env = compiler_environment();
  // The variables are removed before the checks, so a failed check can't leave them set for later
  // tests.
  for (const auto& s : settings) ::unsetenv(s.name);
  EXPECT_THAT(env, ::testing::Contains("RUST_BACKTRACE=1"));
  EXPECT_THAT(env, ::testing::Contains("PATH=" + std::string(::getenv("PATH"))));
  for (const auto& s : settings) {
    // The whole entry is compared, not just the name: RUST_BACKTRACE=0 must be absent while
    // RUST_BACKTRACE=1 is present.
    const std::string entry = std::string(s.name) + "=" + s.value;
    if (s.passed) EXPECT_THAT(env, ::testing::Contains(entry));
    else EXPECT_THAT(env, ::testing::Not(::testing::Contains(entry)));
  }
}

}  // namespace
}  // namespace zz::rustengine
