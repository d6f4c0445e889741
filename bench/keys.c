/* The screen side of the key benchmark: takes a picture of a part of the screen, runs a command
 * (xdotool sending one key), and watches that part until it changes. Prints the wall-clock time
 * of the start (ms since the epoch, to the microsecond) and the milliseconds until the change
 * was first seen (-1 when it did not come within the time limit).
 *
 *   keys_probe X Y W H TIMEOUT_MS COMMAND [ARGS...]
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double clock_ms(clockid_t id) {
  struct timespec t;
  clock_gettime(id, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static XImage* grab(Display* d, int x, int y, int w, int h) {
  return XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
}

/* Pixels of which a channel moved by more than a little: a repaint of the same picture does not
 * count, a shown or hidden element does. */
static int changed(XImage* a, XImage* b, int w, int h) {
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(a, x, y), q = XGetPixel(b, x, y);
      for (int s = 0; s < 24; s += 8) {
        int d = (int)((p >> s) & 255) - (int)((q >> s) & 255);
        if (d > 12 || d < -12) {
          ++n;
          break;
        }
      }
    }
  }
  return n;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: keys_probe X Y W H TIMEOUT_MS COMMAND [ARGS...]\n");
    return 2;
  }
  const int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
  const double timeout = atof(argv[5]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "keys_probe: no display\n");
    return 2;
  }
  XImage* before = grab(d, x, y, w, h);
  if (!before) {
    fprintf(stderr, "keys_probe: cannot read the screen at %d,%d %dx%d\n", x, y, w, h);
    return 2;
  }
  const int enough = w * h / 400 > 12 ? w * h / 400 : 12;
  const double wall = clock_ms(CLOCK_REALTIME);
  const double t0 = clock_ms(CLOCK_MONOTONIC);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  double seen = -1;
  while (clock_ms(CLOCK_MONOTONIC) - t0 < timeout) {
    XImage* now = grab(d, x, y, w, h);
    const double t = clock_ms(CLOCK_MONOTONIC) - t0;
    const int n = now ? changed(before, now, w, h) : 0;
    if (now) XDestroyImage(now);
    if (n >= enough) {
      seen = t;
      break;
    }
    usleep(1000);
  }
  int status;
  waitpid(pid, &status, 0);
  printf("%.3f %.1f\n", wall, seen);
  XDestroyImage(before);
  XCloseDisplay(d);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
