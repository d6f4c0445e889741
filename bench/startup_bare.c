/* The peer of the start-up benchmark: a bare WebKitGTK window of the program's size showing a
 * small static page, started the same way as the program. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>bare</title>"
    "<style>body{margin:0;height:100vh;background:#121828;color:#e7eaf3;font:14px sans-serif;"
    "display:grid;grid-template-columns:320px 1fr}aside{background:#182036;padding:16px}"
    "main{display:grid;place-items:center}</style></head><body><aside><h3>Bare window</h3>"
    "<p>A small static page.</p><button>Open</button></aside><main><p>Drop a photo here</p>"
    "</main></body></html>";

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* w = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(w), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 1170);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(w);
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("org.example.barewindow", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  return g_application_run(G_APPLICATION(app), argc, argv);
}
