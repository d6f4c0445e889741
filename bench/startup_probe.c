/* Starts a command and watches the screen: prints the milliseconds until the screen first shows
 * a painted page (many colours) and until it shows the launch photo (a share of magenta), then
 * the started process's minor page faults.
 *
 *   startup_probe TIMEOUT_MS WANT_PHOTO(0|1) COMMAND [ARGS...]
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Distinct colours (to 5 bits a channel) and magenta pixels in a sample of the screen. */
static void look(Display* d, int* colours, double* magenta) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  static unsigned char seen[32768];
  memset(seen, 0, sizeof seen);
  int n = 0, m = 0, total = 0;
  for (int y = 0; y < a.height; y += 6) {
    for (int x = 0; x < a.width; x += 6) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      int key = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
      if (!seen[key]) {
        seen[key] = 1;
        ++n;
      }
      if (r > 150 && g < 90 && b > 150) ++m;
      ++total;
    }
  }
  XDestroyImage(img);
  *colours = n;
  *magenta = total ? (double)m / total : 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: startup_probe TIMEOUT_MS WANT_PHOTO COMMAND [ARGS...]\n");
    return 2;
  }
  const double timeout = atof(argv[1]);
  const int want_photo = atoi(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "startup_probe: no display\n");
    return 2;
  }
  const double t0 = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  double paint = -1, photo = -1;
  while (now_ms() - t0 < timeout) {
    int colours;
    double magenta;
    look(d, &colours, &magenta);
    const double t = now_ms() - t0;
    if (paint < 0 && colours >= 24) paint = t;
    if (want_photo && photo < 0 && magenta > 0.05) photo = t;
    if (paint >= 0 && (!want_photo || photo >= 0)) break;
    usleep(5000);
  }
  kill(pid, SIGTERM);
  int status;
  struct rusage ru;
  for (int i = 0; i < 300; ++i) {
    if (wait4(pid, &status, WNOHANG, &ru) == pid) goto done;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  wait4(pid, &status, 0, &ru);
done:
  printf("%.0f %.0f %ld\n", paint, photo, ru.ru_minflt);
  XCloseDisplay(d);
  return 0;
}
