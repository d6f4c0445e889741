#include "desktop/stop_signals.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/save/save.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

using test::names_in;
using test::TempDir;

constexpr int kEveryStopSignal[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

int wait_for_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A stop signal during a save removes its temporary file, then ends the program as the signal
// ends one that does not handle it. Run in a child process, which the signal ends.
TEST(StopSignals, AStopDuringASaveLeavesNothingAndEndsByTheSignal) {
  for (const int sig : kEveryStopSignal) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(held[0]);
      // A signal whose default is to dump core leaves none here.
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);  // as a program starts that heeds it
      end_saves_on_stop_signals();
      // The save waits with its file written, until the signal comes.
      set_save_seam([&](SaveStage stage, const std::filesystem::path&) {
        if (stage != SaveStage::kWritten) return;
        (void)!write(held[1], "w", 1);
        while (true) pause();
      });
      (void)save_file(dir.path / "out.jpg", ByteVec(100000, 1));
      _exit(0);
    }
    close(held[1]);
    char c = 0;
    // Without a byte the child ended before its save was held.
    const bool held_save = read(held[0], &c, 1) == 1;
    close(held[0]);
    if (held_save) kill(pid, sig);
    const int status = wait_for_child(pid);
    ASSERT_TRUE(held_save) << "wait status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});
  }
}

// A stop signal ignored when the program started, as in a script's background job, stays
// ignored.
TEST(StopSignals, OneIgnoredAtTheStartStaysIgnored) {
  for (const int sig : kEveryStopSignal) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(sig, SIG_IGN);
      end_saves_on_stop_signals();
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_IGN) _exit(3);
      raise(sig);
      _exit(0);
    }
    const int status = wait_for_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

}  // namespace
}  // namespace bw
