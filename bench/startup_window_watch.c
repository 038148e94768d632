// startup_window_watch TITLE READY_FIFO: prints the wall-clock time in nanoseconds at which a
// top-level window named TITLE is mapped. It waits on the X server's map events instead of
// polling: a poll that lists every window starts a process and walks the whole tree several
// times a second, and that load lands on the very X server and CPU the program being timed
// starts on. Writes a line to READY_FIFO once it listens, so that no map is missed.
#include <stdio.h>

#include "window_watch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TITLE READY_FIFO\n", argv[0]);
    return 2;
  }
  Display* display = watch_maps(argv[2]);
  if (!display) return 1;
  wait_for_window(display, argv[1]);
  printf("%lld\n", wall_ns());
  return 0;
}
