#pragma once

namespace bw::gui {

// Starts the program: builds the state, picks the launch file, configures the shell, builds the
// application context and runs the event loop. Never returns: the process ends when the window
// is gone.
[[noreturn]] void run(int argc, char** argv);

}  // namespace bw::gui
