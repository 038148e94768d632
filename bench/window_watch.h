// Shared by the benchmarks' X watchers: waits on the X server's map events for a top-level
// window of a given title, instead of polling the tree, which would load the very X server and
// CPU the program being timed starts on.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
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

// By WM_NAME or, failing that, _NET_WM_NAME.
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

// Opens the display and listens for maps, then writes a line to `ready_fifo`, so that no map is
// missed; NULL when the display cannot be opened.
static Display* watch_maps(const char* ready_fifo) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return NULL;
  }
  XSetErrorHandler(ignore_error);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  FILE* ready = fopen(ready_fifo, "w");
  if (ready) {
    fputs("watching\n", ready);
    fclose(ready);
  }
  return display;
}

// The top-level window named `title`: one mapped before the listening began is already in the
// tree; otherwise the next one mapped.
static Window wait_for_window(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent, *children = NULL, hit = 0;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !hit; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
          named(display, children[i], title))
        hit = children[i];
    }
    if (children) XFree(children);
  }
  while (!hit) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && named(display, event.xmap.window, title))
      hit = event.xmap.window;
  }
  return hit;
}
