/*
 * Turns GTK drag signals on the web view into the page's drag-enter, drag-over, drag-leave and
 * drag-drop events, for drags from other programs. Motion and drop request the URI list, and
 * data_received sends enter or drop with the paths. A leave is decided later, in an idle callback.
 * The drag_ state carries the drag's position and progress between these handlers and is reset
 * when a drag ends.
 */
#include "desktop/platform/file_drops.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/page_events.hpp"

namespace bw::gui {

namespace {

bool external_file_drag(GtkWidget* widget, GdkDragContext* context) {
  // A source widget in this process means the drag began in the page, and the web view keeps
  // handling such drags.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  return target != GDK_NONE;
}

void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

}  // namespace

void FileDrops::attach(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(data_received), this);
}

gboolean FileDrops::motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                           gpointer self) {
  auto* s = static_cast<FileDrops*>(self);
  if (!external_file_drag(widget, context)) return FALSE;
  s->drag_.x = x;
  s->drag_.y = y;
  if (!s->drag_.active) {
    // On the first motion of a drag the state starts fresh, and drag-enter waits for the paths to
    // arrive in data_received.
    s->drag_ = {.active = true, .x = double(x), .y = double(y)};
    request_uris(widget, context, time);  // drag-enter goes out with the paths
  } else if (s->drag_.entered) {
    // drag-over goes out only after drag-enter, so the page sees no movement before the drag has
    // entered.
    s->page_.emit("drag-over", drag_payload(nullptr, x, y));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrops::leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  auto* s = static_cast<FileDrops*>(self);
  if (!s->drag_.active || !external_file_drag(widget, context)) return;
  // Emission is stopped so the web view does not handle this leave itself.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop is announced by a leave first: decide once the drop had its chance.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<FileDrops*>(p);
        // By the time this runs, a drop that followed the leave has set dropping, so that drag is
        // kept.
        if (s->drag_.active && !s->drag_.dropping) {
          if (s->drag_.entered) s->page_.emit("drag-leave", nlohmann::json::object());
          s->drag_ = {};
        }
        return G_SOURCE_REMOVE;
      },
      s);
}

gboolean FileDrops::drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                         gpointer self) {
  auto* s = static_cast<FileDrops*>(self);
  if (!external_file_drag(widget, context)) return FALSE;
  s->drag_.active = true;
  s->drag_.dropping = true;
  s->drag_.x = x;
  s->drag_.y = y;
  request_uris(widget, context, time);
  return TRUE;
}

void FileDrops::data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                              GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* s = static_cast<FileDrops*>(self);
  // Data for drags this class is not following, or from within the process, passes on to the web
  // view.
  if (!s->drag_.active || gtk_drag_get_source_widget(context) != nullptr) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<DroppedPath> paths;
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  // Missing or empty data gives an empty path list, which is still sent.
  if (raw != nullptr && len > 0) {
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), size_t(len)));
  }
  if (s->drag_.dropping) {
    s->page_.emit("drag-drop", drag_payload(&paths, s->drag_.x, s->drag_.y));
    // The drop is reported as successful without asking the source to delete its data, and then
    // the drag ends.
    gtk_drag_finish(context, TRUE, FALSE, time);
    s->drag_ = {};
  } else if (!s->drag_.entered) {
    s->drag_.entered = true;
    s->page_.emit("drag-enter", drag_payload(&paths, s->drag_.x, s->drag_.y));
  }
}

}  // namespace bw::gui
