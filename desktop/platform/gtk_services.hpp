#pragma once

// The platform services as the GTK window provides them.

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/services.hpp"

namespace bw::gui {

// Answers go back to the main loop; titles go to the windows known by their labels.
class GtkServices final : public Services {
 public:
  std::expected<void, std::string> set_window_title(std::string_view window,
                                                    std::string_view title) override;
  void post_to_caller(std::function<void()> fn) override;

  void add_window(std::string label, GtkWindow* window);
  void remove_window(std::string_view label);

 private:
  std::vector<std::pair<std::string, GtkWindow*>> windows_;
};

}  // namespace bw::gui
