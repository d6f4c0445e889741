/*
 * Starts the process and never returns. It records the launch file in an AppState that lives for
 * the whole process, and it fills a ShellConfig. It then builds the AppContext (web files, page
 * script, icons) on a thread with a large stack, before GTK is set up. Finally it runs the GTK
 * application through a Shell, saves the window's state after the loop ends, and ends the process
 * with _Exit.
 */
#include "desktop/platform/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app_info.hpp"
#include "desktop/app_state.hpp"
#include "desktop/platform/launch_file.hpp"
#include "desktop/platform/page_events.hpp"
#include "desktop/platform/shell.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/stop_signals.hpp"

namespace bw::gui {

namespace {

// The stack of the context thread: 8 MiB.
constexpr size_t kContextStack = 8 * 1024 * 1024;
// The exit status for every failure reported by fatal.
constexpr int kFatalStatus = 101;

// _Exit runs no destructors and no atexit handlers, so the message is flushed to stderr by hand
// first.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "brindlewick: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// The window's title before the interface gives its own.
void setup(Shell& shell) {
  if (shell.window(kMainWindow.label) != nullptr) {
    (void)shell.services().set_window_title(kMainWindow.label, app::kProductText);
  }
}

// The caller owns one reference to each pixbuf returned. The loader owns the pixbuf it made, so a
// reference is taken before the loader is released. A failed write still closes the loader, and a
// loader that cannot be made stops the decoding of any remaining icons.
std::vector<GdkPixbuf*> decode_icons() {
  std::vector<GdkPixbuf*> out;
  for (const EmbeddedFile& f : embedded_icon_files()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) break;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(f.bytes.data()),
                                            f.bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader))
        out.push_back(GDK_PIXBUF(g_object_ref(p)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return out;
}

struct ContextJob {
  AppContext context;
  bool ok = false;
  std::string error;
};

// Every exception is caught here, because one escaping a thread's start function would terminate
// the process. A failure goes back through job->error instead.
void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context.web = embedded_web_files();
    job->context.page_script = page_script();
    job->context.icons = decode_icons();
    job->ok = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread with a large stack and waits for it at once.
AppContext context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // pthread_create returns an errno value, which is why strerror turns it into text.
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to spawn the context thread: " + std::string(std::strerror(rc)));
  // Joining at once keeps `job`, on this stack, alive for as long as the thread uses it.
  pthread_join(thread, nullptr);
  if (!job.ok) fatal("the application context failed during creation: " + job.error);
  return std::move(job.context);
}

}  // namespace

void run(int argc, char** argv) {
  end_saves_on_stop_signals();
  // The state lives for the whole process; it is never destroyed.
  auto* state = new AppState();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::error_code ec;
  const std::filesystem::path start_dir = std::filesystem::current_path(ec);
  // When the current folder cannot be read, the choice from the arguments is kept as it was given,
  // not made absolute.
  LaunchFile launch = ec ? choose_launch_file(args) : absolute_launch_file(args, start_dir);
  {
    // launch_file is guarded by launch_mutex.
    std::lock_guard g(state->launch_mutex);
    state->launch_file = std::move(launch);
  }
  std::shared_ptr<PreviewStore> scheme_previews = state->previews;

  ShellConfig config;
  config.native_dialogs = true;
  if (auto roaming = xdg_roaming_data_dir()) {
    config.window_state_file = *roaming / std::string(kWindowStateFile);
  }
  config.state = state;
  config.setup = setup;
  config.previews = std::move(scheme_previews);
  config.dispatcher = true;

  AppContext context = context_on_thread();

  const std::string id(app::kIdentifier);
  g_set_prgname(id.c_str());
  g_set_application_name(std::string(app::kProductName).c_str());
  // G_APPLICATION_NON_UNIQUE gives each launch its own instance and its own window, instead of
  // handing the launch over to a running one.
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  if (app == nullptr) fatal("building the application failed: invalid application id");
  // The shell is never deleted, like the state: the process ends with _Exit.
  auto* shell = new Shell(std::move(config), std::move(context));
  const int status = shell->run(app);
  // Runs after the loop has ended, so the saved geometry is the window's last one.
  shell->save_window_state();
  std::fflush(stdout);
  std::fflush(stderr);
  // Command jobs may still be running; the process ends without waiting for them, and without the
  // temporary files of their saves.
  end_saves();
  std::_Exit(status);
}

}  // namespace bw::gui
