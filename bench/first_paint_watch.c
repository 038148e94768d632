// first_paint_watch TITLE READY_FIFO: prints the wall-clock times in nanoseconds at which a
// top-level window named TITLE is mapped and at which it first shows a painted frame (its
// contents no longer one colour nearly throughout, as an empty window is). It waits for the map
// on the X server's events, then reads the window's pixels every 5 ms. Writes a line to
// READY_FIFO once it listens, so that no map is missed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <time.h>

#include "window_watch.h"

// Sampled on a grid: the share of the commonest colour, in per mille.
static int commonest(XImage* image) {
  enum { SLOTS = 64 };
  unsigned long colours[SLOTS];
  int counts[SLOTS] = {0}, used = 0, samples = 0, best = 0;
  for (int y = 0; y < image->height; y += 7)
    for (int x = 0; x < image->width; x += 7) {
      unsigned long p = XGetPixel(image, x, y);
      int i = 0;
      while (i < used && colours[i] != p) i++;
      if (i == used && used < SLOTS) colours[used++] = p;
      if (i < used) counts[i]++;
      samples++;
    }
  for (int i = 0; i < used; i++)
    if (counts[i] > best) best = counts[i];
  return samples ? best * 1000 / samples : 1000;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TITLE READY_FIFO\n", argv[0]);
    return 2;
  }
  Display* display = watch_maps(argv[2]);
  if (!display) return 1;
  Window window = wait_for_window(display, argv[1]);
  long long mapped = wall_ns();
  struct timespec pause = {0, 5000000};
  for (long long deadline = mapped + 60000000000LL; wall_ns() < deadline;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, window, &a)) break;
    XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    int share = image ? commonest(image) : 1000;
    if (image) XDestroyImage(image);
    if (share < 980) {
      printf("%lld %lld\n", mapped, wall_ns());
      return 0;
    }
    nanosleep(&pause, NULL);
  }
  printf("%lld 0\n", mapped);
  return 1;
}
