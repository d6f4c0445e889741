#pragma once

// The window's place on screen: the saved state restored at start, the fitting to the monitor's
// work area once the window is shown, and the state tracked for saving at the end.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "desktop/platform/window_config.hpp"
#include "desktop/platform/window_state.hpp"

namespace bw::gui {

class WindowGeometry {
 public:
  // Reads the saved states from `state_file` (none: nothing is restored or saved).
  WindowGeometry(const WindowConfig& config, std::optional<std::filesystem::path> state_file);

  // Applies the saved state before the window is shown.
  void restore(GtkWindow* w);
  // Fits the window once it is first mapped and follows its moves, sizes and state flags.
  void attach(GtkWindow* w);
  // The window is going away: what it had on screen is what gets saved.
  void stop_tracking() { tracking_ = false; }
  // Records the tracked states in the state file.
  void save();

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState*, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self);
  void track(GtkWindow* w);
  void fit_to_monitor(GtkWindow* w);

  const WindowConfig config_;
  std::optional<std::filesystem::path> state_file_;
  WindowStates states_;
  bool restored_maximized_ = false;
  bool fitted_ = false;
  bool tracking_ = true;
};

}  // namespace bw::gui
