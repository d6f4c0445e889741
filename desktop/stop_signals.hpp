#pragma once

// The signals that ask a program to stop: SIGTERM, SIGINT, SIGHUP and SIGQUIT.

#include <signal.h>

namespace bw {

// The stop signals the program heeds: those not ignored when it started. A program started with
// one ignored (in the background of a script, under nohup) was asked to go on through it. Read
// before anything changes their actions.
sigset_t heeded_stop_signals();

// Each heeded stop signal removes the temporary files of the saves under way, then ends the
// program as that signal ends a program that does not handle it. The others are left as they
// are. Starts a thread of its own.
void end_saves_on_stop_signals();

}  // namespace bw
