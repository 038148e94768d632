// startup_window_watch TITLE READY_FIFO: prints the wall-clock time in nanoseconds at which a
// top-level window named TITLE is mapped. It waits on the X server's map events instead of
// polling: a poll that lists every window starts a process and walks the whole tree several
// times a second, and that load lands on the very X server and CPU the program being timed
// starts on. Writes a line to READY_FIFO once it listens, so that no map is missed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int named(Display* display, Window window, const char* title) {
  char* name = NULL;
  int same = XFetchName(display, window, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  if (same) return 1;
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* value = NULL;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &value) == Success &&
      value) {
    same = strcmp((const char*)value, title) == 0;
    XFree(value);
  }
  return same;
}

static int viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

static void found(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  printf("%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  fflush(stdout);
  exit(0);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TITLE READY_FIFO\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  FILE* ready = fopen(argv[2], "w");
  if (ready) {
    fputs("watching\n", ready);
    fclose(ready);
  }
  // A window mapped before the selection took effect is already in the tree.
  Window parent, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; i++)
      if (viewable(display, children[i]) && named(display, children[i], argv[1])) found();
    if (children) XFree(children);
  }
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && named(display, event.xmap.window, argv[1])) found();
  }
}
