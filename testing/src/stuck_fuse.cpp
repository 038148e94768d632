// vexmora-stuck-fuse MOUNTPOINT NAME SIZE: mounts a file system holding one read-only file NAME
// of SIZE bytes whose reads are never answered, as an image on a network share that went away.
// Prints "ready" once mounted and "read OFFSET SIZE" for every read it holds. On SIGTERM or
// SIGINT it answers the held reads with EIO, so that no reader waits on a server that is gone,
// and unmounts.

#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr fuse_ino_t kFileIno = 2;

std::string g_name;
off_t g_size = 0;
std::vector<fuse_req_t> g_held;

struct stat attr_of(fuse_ino_t ino) {
  struct stat st{};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = g_size;
  }
  return st;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || g_name != name) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = kFileIno;
  e.attr = attr_of(kFileIno);
  e.attr_timeout = 60;
  e.entry_timeout = 60;
  fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && ino != kFileIno) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = attr_of(ino);
  fuse_reply_attr(req, &st, 60);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kFileIno) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EACCES);
    return;
  }
  // Through the page cache, as a share's files are read: the reader then waits killably.
  fi->direct_io = 0;
  fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
  g_held.push_back(req);
  std::printf("read %lld %zu\n", static_cast<long long>(off), size);
  std::fflush(stdout);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  fuse_reply_err(req, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT NAME SIZE\n", argv[0]);
    return 2;
  }
  g_name = argv[2];
  g_size = static_cast<off_t>(std::strtoll(argv[3], nullptr, 10));

  fuse_lowlevel_ops ops{};
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;

  char opts[] = "-odefault_permissions,allow_other,fsname=vexmora-stuck,subtype=stuck";
  char* fuse_argv[] = {argv[0], opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, argv[1]) == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
      // One thread: a held read never keeps the other requests waiting.
      (void)fuse_session_loop(se);  // ends at SIGTERM or SIGINT
      status = 0;
      for (fuse_req_t req : g_held) fuse_reply_err(req, EIO);
      g_held.clear();
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return status;
}
