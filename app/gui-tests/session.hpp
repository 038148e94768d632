#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

extern char** environ;

// The whole application as the user meets it: the built executable started with a home of its
// own, its windows seen and closed through the X server.
namespace vexmora::test::session {

// A fresh home below the session's one, with the application's settings file when given.
class Home {
 public:
  explicit Home(std::optional<std::string> settings_json) : dir_(std::getenv("HOME"), "run") {
    if (settings_json) {
      auto folder = config() / "com.vexmora.flasher";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "settings.json") << *settings_json;
    }
  }
  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_ / ".config"; }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
      out.emplace_back(v);
    }
    out.push_back("HOME=" + dir_.path().string());
    out.push_back("XDG_CONFIG_HOME=" + config().string());
    out.push_back("XDG_DATA_HOME=" + (dir_ / ".local/share").string());
    out.push_back("XDG_CACHE_HOME=" + (dir_ / ".cache").string());
    out.push_back("XDG_STATE_HOME=" + (dir_ / ".local/state").string());
    return out;
  }

 private:
  test::files::TempDir dir_;
};

// The application executable, ended when the test is done with it.
class AppProcess {
 public:
  AppProcess(const Home& home, std::vector<std::string> args) {
    std::vector<std::string> argv = {VEXMORA_APP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    env_ = home.env();
    std::vector<char*> cenv;
    for (auto& e : env_) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, cargv.data(), cenv.data()) != 0)
      pid_ = -1;
  }
  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool running() { return !exit_status(std::chrono::milliseconds(0)); }
  // The exit status once the process has ended within the limit.
  std::optional<int> exit_status(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    if (status_) return status_;
    wait::wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> env_;
  std::optional<int> status_;
};

// The X server of the session, for finding, reading and closing top-level windows.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go under the test: a vanished one is no error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The client window with this title, if one exists (mapped or not).
  std::optional<Window> find(const std::string& title) {
    return find_below(DefaultRootWindow(display_), title);
  }

  enum class State { none, withdrawn, normal, iconic };
  // The window manager's view of the window (its WM_STATE).
  State state(Window window) {
    Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XSync(display_, False);
    if (XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format,
                           &count, &after, &data) != Success ||
        !data || count == 0) {
      if (data) XFree(data);
      return State::none;
    }
    long value = reinterpret_cast<long*>(data)[0];
    XFree(data);
    if (value == NormalState) return State::normal;
    if (value == IconicState) return State::iconic;
    return State::withdrawn;
  }
  bool viewable(Window window) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
  }
  bool hidden(Window window) {
    auto s = state(window);
    return !viewable(window) && (s == State::withdrawn || s == State::none);
  }

  // A close request, as the window's close button sends it.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::optional<Window> find_below(Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (!found) found = find_below(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

}  // namespace vexmora::test::session
