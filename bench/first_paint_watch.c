// first_paint_watch TITLE READY_FIFO: prints the wall-clock times in nanoseconds at which a
// top-level window named TITLE is mapped and at which it first shows a painted frame (its
// contents no longer one colour nearly throughout, as an empty window is). It waits for the map
// on the X server's events, then reads the window's pixels every 5 ms. Writes a line to
// READY_FIFO once it listens, so that no map is missed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long wall_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Windows of other programs come and go between a look and the next request about them.
static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static int named(Display* display, Window window, const char* title) {
  char* name = NULL;
  int same = XFetchName(display, window, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  return same;
}

static Window find(Display* display, Window root, const char* title) {
  Window parent, *children = NULL, hit = 0;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !hit; i++) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
        named(display, children[i], title))
      hit = children[i];
  }
  if (children) XFree(children);
  return hit;
}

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
  Display* display = XOpenDisplay(NULL);
  if (!display) return 1;
  XSetErrorHandler(ignore_error);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  FILE* ready = fopen(argv[2], "w");
  if (ready) {
    fputs("watching\n", ready);
    fclose(ready);
  }
  Window window = find(display, root, argv[1]);
  while (!window) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && named(display, event.xmap.window, argv[1]))
      window = event.xmap.window;
  }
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
