/* What a late answer to a page's script message costs in a bare WebKitGTK window: the page posts
 * calls one after another, each shaped like a slider step's `set_preview_size`, and the window
 * answers each one
 *   now    inside the signal handler, with a string made in the context of the call's own value
 *          (the peer: nothing to wait for);
 *   held   on a later main-loop turn, in the context of the call's value, kept alive by holding
 *          that value over the turn (what a context WebKit still held would give; the program
 *          never holds a value across turns);
 *   eval   on a later turn, through a context WebKit makes anew by evaluating "0" in the page
 *          (one more round trip to the web process);
 *   text   on a later turn, as the envelope's text through the reply's error-message channel,
 *          which needs no script context; the page script reads the envelope from the rejection.
 * Each mode runs on an idle page and on a page busy with 4 ms slices of work. Printed per mode:
 * the page's mean wait per call (the page's clock counts whole milliseconds, so the mean over many
 * calls is the figure to compare), the median of kReps such means, with the modes taking turns so
 * that a busy moment of the machine falls on all of them, that median against `now`, and the
 * minor page faults of this process and of the web process per call.
 *
 *   reply_cost [CALLS]       (run under an X server; bench/reply_cost.sh starts Xvfb) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>reply cost</title></head><body>"
    "<p>reply cost</p><script>\n"
    "window.runBench = async (mode, n, busy) => {\n"
    "  const port = window.webkit.messageHandlers.bench;\n"
    "  let stop = false;\n"
    "  if (busy) (function tick() { if (stop) return; const end = performance.now() + 4;\n"
    "    while (performance.now() < end) {} setTimeout(tick, 0); })();\n"
    "  const times = []; let bad = 0; let shape = '';\n"
    "  for (let i = 0; i < n; i++) {\n"
    "    const text = JSON.stringify({ op: 'invoke', command: 'set_preview_size', mode, i,\n"
    "                                  args: { edge: 1600 } });\n"
    "    const t0 = performance.now();\n"
    "    let answer;\n"
    "    try { answer = await port.postMessage(text); shape = 'value'; }\n"
    "    catch (e) { answer = e instanceof Error ? e.message : e;\n"
    "                shape = e instanceof Error ? 'Error' : typeof e; }\n"
    "    times.push(performance.now() - t0);\n"
    "    try { const a = JSON.parse(answer); if (!a.ok || a.value !== i) bad++; }\n"
    "    catch { bad++; }\n"
    "  }\n"
    "  stop = true;\n"
    "  times.sort((a, b) => a - b);\n"
    "  return JSON.stringify({ mean: times.reduce((s, t) => s + t, 0) / n,\n"
    "                          p90: times[Math.floor(n * 0.9)],\n"
    "                          bad, shape });\n"
    "};\n"
    "</script></body></html>";

static const char* const kModes[] = {"now", "held", "eval", "text"};
enum { kModeCount = 4, kReps = 7 };

typedef struct {
  WebKitWebView* view;
  int calls;
  int run; /* index into modes x {idle, busy} */
  int rep;
  double means[2 * kModeCount][kReps];
  double p90[2 * kModeCount][kReps];
  long ui_faults, web_faults; /* at the start of a run */
  long ui_total[2 * kModeCount], web_total[2 * kModeCount];
  int weak_empty[2 * kModeCount]; /* late answers that found the call's context gone */
  int late[2 * kModeCount];
  int warm;
  char shape[2 * kModeCount][16];
  GWeakRef context;
} Bench;

typedef struct {
  Bench* bench;
  WebKitScriptMessageReply* reply;
  JSCValue* held;
  char* envelope;
  char mode;
} Late;

static long own_minor_faults(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

/* The minor faults of this process's web process (field 10 of /proc/PID/stat), or 0. */
static long web_minor_faults(void) {
  GDir* dir = g_dir_open("/proc", 0, NULL);
  long faults = 0;
  const char* name;
  while (dir && (name = g_dir_read_name(dir))) {
    if (name[0] < '0' || name[0] > '9') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", name);
    char* stat = NULL;
    if (!g_file_get_contents(path, &stat, NULL, NULL)) continue;
    const char* close = strrchr(stat, ')');
    char comm[64] = "";
    const char* open = strchr(stat, '(');
    if (open && close && close - open - 1 < (long)sizeof comm) {
      memcpy(comm, open + 1, close - open - 1);
      comm[close - open - 1] = 0;
    }
    int ppid = 0;
    long minflt = 0;
    if (close && sscanf(close + 2, "%*c %d %*d %*d %*d %*d %*u %ld", &ppid, &minflt) == 2 &&
        ppid == getpid() && strncmp(comm, "WebKitWebProces", 15) == 0) {
      faults += minflt;
    }
    g_free(stat);
  }
  if (dir) g_dir_close(dir);
  return faults;
}

static void reply_in(JSCContext* context, WebKitScriptMessageReply* reply, const char* text) {
  JSCValue* v = jsc_value_new_string(context, text);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

static void late_done(Late* late) {
  webkit_script_message_reply_unref(late->reply);
  g_free(late->envelope);
  g_free(late);
}

static void on_fresh_value(GObject* source, GAsyncResult* result, gpointer p) {
  Late* late = p;
  GError* error = NULL;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v == NULL) {
    webkit_script_message_reply_return_error_message(late->reply, error->message);
    g_error_free(error);
  } else {
    reply_in(jsc_value_get_context(v), late->reply, late->envelope);
    g_object_unref(v);
  }
  late_done(late);
}

static gboolean answer_late(gpointer p) {
  Late* late = p;
  Bench* b = late->bench;
  JSCContext* still = g_weak_ref_get(&b->context);
  b->late[b->run]++;
  if (still)
    g_object_unref(still);
  else
    b->weak_empty[b->run]++;
  switch (late->mode) {
    case 'h':
      reply_in(jsc_value_get_context(late->held), late->reply, late->envelope);
      g_object_unref(late->held);
      break;
    case 't':
      webkit_script_message_reply_return_error_message(late->reply, late->envelope);
      break;
    default:
      webkit_web_view_evaluate_javascript(b->view, "0", -1, NULL, NULL, NULL, on_fresh_value, late);
      return G_SOURCE_REMOVE;
  }
  late_done(late);
  return G_SOURCE_REMOVE;
}

static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer p) {
  (void)ucm;
  Bench* b = p;
  char* text = jsc_value_to_string(value);
  const char* m = strstr(text, "\"mode\":\"");
  const char* i = strstr(text, "\"i\":");
  char mode = m ? m[8] : 'n';
  char* envelope = g_strdup_printf("{\"ok\":true,\"value\":%d}", i ? atoi(i + 4) : -1);
  g_free(text);
  g_weak_ref_set(&b->context, jsc_value_get_context(value));
  if (mode == 'n') {
    reply_in(jsc_value_get_context(value), reply, envelope);
    g_free(envelope);
    return TRUE;
  }
  Late* late = g_new0(Late, 1);
  late->bench = b;
  late->reply = webkit_script_message_reply_ref(reply);
  late->envelope = envelope;
  late->mode = mode;
  if (mode == 'h') late->held = g_object_ref(value);
  /* As a worker's answer reaches the main loop. */
  g_idle_add(answer_late, late);
  return TRUE;
}

static void start_run(Bench* b);

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median_of(double* v) {
  qsort(v, kReps, sizeof *v, by_value);
  return v[kReps / 2];
}

static void report(Bench* b) {
  printf("%-5s %-4s %8s %8s %8s %8s %8s %10s %6s\n", "mode", "page", "mean", "p90", "vs now",
         "ui flt", "web flt", "empty", "shape");
  for (int run = 0; run < 2 * kModeCount; run++) {
    const int mode = run % kModeCount, busy = run / kModeCount;
    const double mean = median_of(b->means[run]), p90 = median_of(b->p90[run]);
    const double now = median_of(b->means[busy * kModeCount]);
    const double calls = (double)b->calls * kReps;
    printf("%-5s %-4s %8.3f %8.1f %7.2fx %8.2f %8.2f %5d/%-5d %6s\n", kModes[mode],
           busy ? "busy" : "idle", mean, p90, mean / now, b->ui_total[run] / calls,
           b->web_total[run] / calls, b->weak_empty[run], b->late[run], b->shape[run]);
  }
  printf(
      "\nmean, p90: the page's wait per call in ms (medians of %d runs); vs now: against\n"
      "answering at once; faults: minor page faults per call, this process and the web process;\n"
      "empty: late answers that found the context of the call's value gone; shape: what the\n"
      "page's promise gave (a value, or an Error carrying the text)\n",
      kReps);
}

static void on_run_done(GObject* source, GAsyncResult* result, gpointer p) {
  Bench* b = p;
  GError* error = NULL;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  if (v == NULL) {
    fprintf(stderr, "reply_cost: %s\n", error->message);
    exit(1);
  }
  char* json = jsc_value_to_string(v);
  g_object_unref(v);
  double mean = 0, p90 = 0;
  int bad = 0;
  const char* f;
  if ((f = strstr(json, "\"mean\":"))) mean = atof(f + 7);
  if ((f = strstr(json, "\"p90\":"))) p90 = atof(f + 6);
  if ((f = strstr(json, "\"bad\":"))) bad = atoi(f + 6);
  if ((f = strstr(json, "\"shape\":\""))) sscanf(f + 9, "%15[^\"]", b->shape[b->run]);
  g_free(json);
  if (bad) {
    fprintf(stderr, "reply_cost: %d answers were wrong\n", bad);
    exit(1);
  }
  if (b->warm) {
    b->warm = 0;
    start_run(b);
    return;
  }
  b->means[b->run][b->rep] = mean;
  b->p90[b->run][b->rep] = p90;
  b->ui_total[b->run] += own_minor_faults() - b->ui_faults;
  b->web_total[b->run] += web_minor_faults() - b->web_faults;
  if (++b->run == 2 * kModeCount) {
    b->run = 0;
    if (++b->rep == kReps) {
      report(b);
      exit(0);
    }
  }
  start_run(b);
}

static void start_run(Bench* b) {
  const int mode = b->run % kModeCount, busy = b->run / kModeCount;
  GVariantDict args;
  g_variant_dict_init(&args, NULL);
  g_variant_dict_insert(&args, "mode", "s", kModes[mode]);
  g_variant_dict_insert(&args, "n", "i", b->calls);
  g_variant_dict_insert(&args, "busy", "i", busy);
  b->ui_faults = own_minor_faults();
  b->web_faults = web_minor_faults();
  webkit_web_view_call_async_javascript_function(b->view, "return await runBench(mode, n, busy);",
                                                 -1, g_variant_dict_end(&args), NULL, NULL, NULL,
                                                 on_run_done, b);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED) return;
  Bench* b = p;
  /* The first run (now, idle) warms the page up and is run again; it is not printed. */
  b->warm = 1;
  char* load = NULL;
  g_file_get_contents("/proc/loadavg", &load, NULL, NULL);
  printf("WebKitGTK %u.%u.%u, %d calls a mode and run, load average %s", webkit_get_major_version(),
         webkit_get_minor_version(), webkit_get_micro_version(), b->calls, load ? load : "?\n");
  g_free(load);
  start_run(b);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static Bench b;
  b.calls = argc > 1 ? atoi(argv[1]) : 400;
  if (b.calls < 10) b.calls = 10;
  g_weak_ref_init(&b.context, NULL);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 800, 600);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), &b);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", NULL);
  GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL);
  b.view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &b);
  webkit_web_view_load_html(b.view, kPage, "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
