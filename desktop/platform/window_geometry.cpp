/*
 * Restores, fits and records one GTK window's geometry. The constructor loads the saved states.
 * restore applies the entry for the config's label before the window is shown, and attach connects
 * the configure, state and map events. The first map fits the window to its monitor's work area,
 * and every event calls track to update the entry kept in memory; save writes entries with no zero
 * side. Stored positions and sizes are device pixels, that is logical pixels times the scale
 * factor, while GTK takes logical pixels, so each path multiplies or divides by a scale.
 */
#include "desktop/platform/window_geometry.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/fit.hpp"

namespace bw::gui {

WindowGeometry::WindowGeometry(const WindowConfig& config,
                               std::optional<std::filesystem::path> state_file)
    : config_(config), state_file_(std::move(state_file)) {
  if (state_file_) states_ = load_window_states(*state_file_);
}

void WindowGeometry::restore(GtkWindow* w) {
  auto it = states_.find(config_.label);
  if (it == states_.end()) return;
  const WindowState& st = it->second;
  // The scale comes from the primary monitor, falling back to monitor 0, and is at least 1.
  GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (mon == nullptr) mon = gdk_display_get_monitor(gdk_display_get_default(), 0);
  const int scale = mon != nullptr ? std::max(gdk_monitor_get_scale_factor(mon), 1) : 1;
  // A saved size no screen has would make a huge first frame (also under a maximised window),
  // and a position off every screen would leave the window out of sight.
  GdkDisplay* display = gdk_display_get_default();
  std::vector<WorkArea> areas;
  // Each work area is converted by its own monitor's scale, and an empty area is skipped, so the
  // plan sees only real screen space in device pixels.
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle a{};
    gdk_monitor_get_workarea(m, &a);
    const int s = std::max(gdk_monitor_get_scale_factor(m), 1);
    if (a.width > 0 && a.height > 0) {
      areas.push_back({a.x * s, a.y * s, uint32_t(a.width * s), uint32_t(a.height * s)});
    }
  }
  const RestorePlan plan =
      plan_restore(st.x, st.y, st.width, st.height, areas.data(), areas.size());
  // A planned 2560x2000 on a scale-2 monitor becomes a 1280x1000 default size; the minimum of 1
  // keeps the size from reaching zero.
  gtk_window_set_default_size(w, std::max(int(plan.width) / scale, 1),
                              std::max(int(plan.height) / scale, 1));
  if (plan.move) {
    // Turns off GTK's placement policy so it cannot override the explicit move; the move uses the
    // saved position, not the plan's.
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    gtk_window_move(w, st.x / scale, st.y / scale);
  }
  gtk_window_set_decorated(w, st.decorated);
  if (st.maximized) {
    gtk_window_maximize(w);
    // Remembered so that the first fit leaves a window restored as maximised alone.
    restored_maximized_ = true;
  }
  if (st.fullscreen) gtk_window_fullscreen(w);
}

void WindowGeometry::attach(GtkWindow* w) {
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), this);
}

gboolean WindowGeometry::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  static_cast<WindowGeometry*>(self)->track(GTK_WINDOW(widget));
  // FALSE lets GTK's own handlers run after tracking.
  return FALSE;
}

gboolean WindowGeometry::on_state(GtkWidget* widget, GdkEventWindowState*, gpointer self) {
  static_cast<WindowGeometry*>(self)->track(GTK_WINDOW(widget));
  return FALSE;
}

// The fitting needs the window on screen with its frame known.
gboolean WindowGeometry::on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* g = static_cast<WindowGeometry*>(self);
  // fitted_ limits fitting to the first map; later maps only track.
  if (!g->fitted_) {
    g->fitted_ = true;
    g->fit_to_monitor(GTK_WINDOW(widget));
  }
  g->track(GTK_WINDOW(widget));
  return FALSE;
}

// Keeps the normal geometry and the state flags up to date for saving at the end.
void WindowGeometry::track(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // Nothing is recorded before the window is realised or after stop_tracking.
  if (gw == nullptr || !tracking_) return;
  const GdkWindowState flags = gdk_window_get_state(gw);
  const bool maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const bool fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // The restored-maximised mark lasts only until the window is first seen not maximised.
  if (!maximized) restored_maximized_ = false;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  // operator[] creates the entry on the first event if nothing was restored.
  WindowState& st = states_[std::string(config_.label)];
  // Position and size are taken only in the normal state, so leaving maximised, fullscreen or
  // iconified keeps the last normal geometry for the next start; the flags are updated on every
  // event.
  if (!maximized && !fullscreen && (flags & GDK_WINDOW_STATE_ICONIFIED) == 0) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    if (width > 0 && height > 0) {
      st.x = x * scale;
      st.y = y * scale;
      st.width = uint32_t(width * scale);
      st.height = uint32_t(height * scale);
    }
  }
  st.maximized = maximized;
  st.fullscreen = fullscreen;
  st.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  st.decorated = gtk_window_get_decorated(w);
}

void WindowGeometry::save() {
  if (!state_file_) return;
  // An entry with a zero side is dropped before writing; if no entry is left, the existing file is
  // not touched.
  std::erase_if(states_, [](const auto& e) { return e.second.width == 0 || e.second.height == 0; });
  if (states_.empty()) return;
  if (auto r = save_window_states(*state_file_, states_); !r) {
    // A failed save is only printed; the caller is not told.
    std::fprintf(stderr, "brindlewick: window state: %s\n", r.error().c_str());
  }
}

void WindowGeometry::fit_to_monitor(GtkWindow* w) {
  // A maximised window, whether restored that way or maximised now, is not fitted.
  if (restored_maximized_ || gtk_window_is_maximized(w)) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw == nullptr) return;
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(w, &inner_w, &inner_h);
  GdkRectangle outer{};
  // The frame extents give the outer size and position including decorations, while
  // gtk_window_get_size gives the inner size.
  gdk_window_get_frame_extents(gw, &outer);
  if (inner_w <= 0 || inner_h <= 0 || outer.width <= 0 || outer.height <= 0) return;

  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // Fits to the monitor that holds the window, falling back to the primary one.
  GdkMonitor* mon = gdk_display_get_monitor_at_window(display, gw);
  if (mon == nullptr) mon = gdk_display_get_primary_monitor(display);
  if (mon == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  if (area.width <= 0 || area.height <= 0) return;

  const WindowMetrics m{.inner_w = uint32_t(inner_w * scale),
                        .inner_h = uint32_t(inner_h * scale),
                        .outer_w = uint32_t(outer.width * scale),
                        .outer_h = uint32_t(outer.height * scale),
                        .x = outer.x * scale,
                        .y = outer.y * scale,
                        .scale = double(scale)};
  const WorkArea wa{.x = area.x * scale,
                    .y = area.y * scale,
                    .width = uint32_t(area.width * scale),
                    .height = uint32_t(area.height * scale)};
  const FitPlan plan = plan_fit(m, wa, config_.min_width, config_.min_height);
  if (plan.resize) {
    const int new_w = std::max(int(plan.inner_w) / scale, 1);
    const int new_h = std::max(int(plan.inner_h) / scale, 1);
    // A work area smaller than the minimum wins: the user's floor becomes the fitted size.
    GdkGeometry hints{};
    // With min_width 1024 and a fitted width of 900, the hint becomes 900, so the resize to 900 is
    // not pushed back up by the minimum.
    hints.min_width = std::min(int(config_.min_width.value_or(0)), new_w);
    hints.min_height = std::min(int(config_.min_height.value_or(0)), new_h);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_resize(w, new_w, new_h);
  }
  // The plan's position is in device pixels, so it is divided by the scale for GTK.
  if (plan.move) gtk_window_move(w, plan.x / scale, plan.y / scale);
}

}  // namespace bw::gui
