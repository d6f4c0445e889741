/*
 * Turns each heeded stop signal into one byte written to a pipe. A detached thread reads the first
 * byte, calls end_saves to remove the saves' temporary files, then restores that signal's default
 * action and raises it, so the process ends as the signal alone would end it. The handler itself
 * takes no lock.
 */
#include "desktop/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "desktop/save/temp_files.hpp"

namespace bw {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The handler only wakes a thread of its own, which may take the saves' lock.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const unsigned char s = static_cast<unsigned char>(sig);
  (void)!::write(stop_pipe[1], &s, 1);
}

}  // namespace

sigset_t heeded_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    // A signal found at SIG_IGN is left out of the set and so keeps being ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  return set;
}

void end_saves_on_stop_signals() {
  const sigset_t heeded = heeded_stop_signals();
  if (sigisemptyset(&heeded)) return;
  // The pipe exists before any handler is set, so the handler never writes to -1; if no pipe can
  // be made, the signals keep their actions.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char sig = 0;
    ssize_t n = 0;
    while ((n = ::read(stop_pipe[0], &sig, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    end_saves();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    if (sigismember(&heeded, sig) == 1) ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace bw
