/*
 * Implements Services with GTK: window titles go to windows registered by label, and posted work
 * runs on the default main context.
 */
#include "desktop/platform/gtk_services.hpp"

namespace bw::gui {

std::expected<void, std::string> GtkServices::set_window_title(std::string_view window,
                                                               std::string_view title) {
  // When a label repeats, the first window registered under it gets the title.
  for (auto& [label, w] : windows_) {
    if (label == window) {
      gtk_window_set_title(w, std::string(title).c_str());
      return {};
    }
  }
  return std::unexpected(std::string("window not found"));
}

void GtkServices::post_to_caller(std::function<void()> fn) {
  using Fn = std::function<void()>;
  // The function is moved to the heap and runs once. The destroy notify deletes it after the
  // source is removed, whether it ran at once or later from the loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

void GtkServices::add_window(std::string label, GtkWindow* window) {
  windows_.emplace_back(std::move(label), window);
}

void GtkServices::remove_window(std::string_view label) {
  // Every entry with the label is removed.
  std::erase_if(windows_, [&](const auto& e) { return e.first == label; });
}

}  // namespace bw::gui
