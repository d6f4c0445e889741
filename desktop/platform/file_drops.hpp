#pragma once

// Files dragged onto the web view from other programs, handed to the page as its drag events.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/platform/web_view.hpp"

namespace bw::gui {

class FileDrops {
 public:
  explicit FileDrops(const WebPage& page) : page_(page) {}

  // Takes over the view's file drags from other programs; drags that start in the page itself
  // stay with the web view.
  void attach(WebKitWebView* view);

 private:
  static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                         gpointer self);
  static void leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self);
  static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                       gpointer self);
  static void data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                            GtkSelectionData* data, guint, guint time, gpointer self);

  const WebPage& page_;
  // The file drag over the web view.
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    double x = 0, y = 0;
  } drag_;
};

}  // namespace bw::gui
