/*
 * Finds out whether OpenGL ES runs on a graphics card or in software, and remembers the answer
 * between starts. A probe opens a tiny EGL context and reads the renderer's name. The name is
 * stored in a file together with a key that describes the driver files, devices, kernel and
 * environment it was found under. At start the key is built anew: if it equals the stored one the
 * answer is ready at once, otherwise the probe runs on a thread of its own and stores its result.
 */
#include "rendering.hpp"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::desktop::detail {

bool is_software_renderer(std::string_view renderer) {
  // Lowercasing the text first lets one list cover names such as "SwiftShader" and "llvmpipe". The
  // names are searched for anywhere in the text, because drivers add versions and other details
  // around them.
  std::string lower = ascii_lowercase(renderer);
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

// Returns none whenever any step up to a current context fails. The text is written only if a
// context became current, so after none the caller's string is unchanged.
GlRenderer probe_gl_renderer(std::string* renderer_text) {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return GlRenderer::none;
  GlRenderer found = GlRenderer::none;
  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // Nothing is drawn; a one-pixel offscreen surface is enough to make the context current, which
  // glGetString needs.
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config;
  EGLint configs = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) &&
      eglChooseConfig(display, config_attrs, &config, 1, &configs) && configs == 1) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attrs);
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attrs);
    if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
        eglMakeCurrent(display, surface, surface, context)) {
      const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      std::string text = name ? name : "";
      if (renderer_text) *renderer_text = text;
      found = is_software_renderer(text) ? GlRenderer::software : GlRenderer::hardware;
      // A context that is still current is only marked for deletion, so it is released from this
      // thread before it is destroyed.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  }
  eglTerminate(display);
  return found;
}

bool use_gpu_rendering(GlRenderer renderer, const char* override_value) {
  // Only the exact words "on" and "off" override the probe. Null, an empty value or any other word
  // leaves the decision to the renderer found.
  std::string_view forced = override_value ? override_value : "";
  if (forced == "on") return true;
  if (forced == "off") return false;
  return renderer == GlRenderer::hardware;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRenderer = "none";
constexpr std::string_view kRendererPrefix = "renderer ";

void add_stat(std::string& key, const fs::path& path, bool as_device) {
  struct stat st{};
  key += path.string();
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file still gets a line, so that its later appearance changes the key.
    key += " -\n";
    return;
  }
  if (as_device) {
    // For a device node the device number alone counts. Its inode and times can change when the
    // nodes are made anew at boot, which would spoil the key without any change of hardware.
    key += " " + std::to_string(st.st_rdev) + "\n";
    return;
  }
  key += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + "\n";
}

void add_folder(std::string& key, const fs::path& folder, bool as_devices) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Directory order is not fixed; without sorting, the same folder could give different keys.
  std::sort(entries.begin(), entries.end());
  // A folder that is missing or cannot be read counts as empty and adds a line ending in 0.
  // Entries of subfolders are not visited.
  key += "folder " + folder.string() + " " + std::to_string(entries.size()) + "\n";
  for (const auto& entry : entries) add_stat(key, entry, as_devices);
}

}  // namespace

GlStack this_gl_stack() {
  GlStack stack;
  // The folder the GL dispatch library was loaded from holds the vendor libraries and Mesa's
  // drivers beside it.
  Dl_info info{};
  // If the library cannot be located, the key is built from the vendor folders, devices and
  // variables alone.
  if (dladdr(reinterpret_cast<void*>(&eglGetDisplay), &info) && info.dli_fname) {
    fs::path lib = info.dli_fname;
    fs::path dir = lib.parent_path();
    stack.files = {lib,
                   dir / "libEGL_mesa.so.0",
                   dir / "libEGL_nvidia.so.0",
                   dir / "libGLESv2.so.2",
                   dir / "libglapi.so.0",
                   dir / "libgbm.so.1"};
    stack.folders = {dir / "dri"};
  }
  for (const char* vendors : {"/usr/share/glvnd/egl_vendor.d", "/etc/glvnd/egl_vendor.d"})
    stack.folders.emplace_back(vendors);
  stack.devices = {"/dev/dri"};
  stack.variables = {"DISPLAY",
                     "WAYLAND_DISPLAY",
                     "XDG_SESSION_TYPE",
                     "GDK_BACKEND",
                     "EGL_PLATFORM",
                     "LIBGL_ALWAYS_SOFTWARE",
                     "LIBGL_DRIVERS_PATH",
                     "GALLIUM_DRIVER",
                     "MESA_LOADER_DRIVER_OVERRIDE",
                     "__EGL_VENDOR_LIBRARY_FILENAMES",
                     "__EGL_VENDOR_LIBRARY_DIRS",
                     "LD_LIBRARY_PATH"};
  return stack;
}

std::string gl_stack_key(const GlStack& stack) {
  // This line is part of the key, so changing it makes every remembered answer stale.
  std::string key = "gl stack 1\n";
  struct utsname system{};
  if (uname(&system) == 0) key += std::string("kernel ") + system.release + "\n";
  for (const auto& file : stack.files) add_stat(key, file, false);
  for (const auto& folder : stack.folders) add_folder(key, folder, false);
  for (const auto& folder : stack.devices) add_folder(key, folder, true);
  for (const auto& name : stack.variables) {
    const char* value = std::getenv(name.c_str());
    // An empty variable gives "DISPLAY=" and an unset one "DISPLAY unset", so the two differ.
    key += name + (value ? "=" + std::string(value) : std::string(" unset")) + "\n";
  }
  return key;
}

std::optional<GlRenderer> recall_gl_renderer(const fs::path& file, const std::string& key) {
  // Its first line is the answer, the rest the key it was found under.
  auto read = read_file_text(file);
  if (!read || read->empty()) return std::nullopt;
  const std::string_view all = *read;
  const std::size_t end = all.find('\n');
  std::string answer(all.substr(0, end));
  // The whole key must match. Any difference, a cut-off file included, counts as nothing
  // remembered and leads to a new probe.
  if ((end == std::string_view::npos ? std::string_view() : all.substr(end + 1)) != key) {
    return std::nullopt;
  }
  if (answer == kNoRenderer) return GlRenderer::none;
  if (!answer.starts_with(kRendererPrefix)) return std::nullopt;
  std::string_view text = std::string_view(answer).substr(kRendererPrefix.size());
  // The file holds the renderer's text and not the verdict, so a change to the list of software
  // names also applies to answers already stored.
  return is_software_renderer(text) ? GlRenderer::software : GlRenderer::hardware;
}

// Failures are silent throughout: an answer that could not be stored only costs another probe at
// the next start. No text means that no renderer was found, which is stored as "none".
void remember_gl_renderer(const fs::path& file, const std::string& key,
                          const std::optional<std::string>& renderer_text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  std::string answer =
      renderer_text ? std::string(kRendererPrefix) + *renderer_text : std::string(kNoRenderer);
  // A renderer's text is one line; one that is not is not remembered.
  if (answer.find('\n') != std::string::npos) return;
  // Written beside it and renamed over, so that a start running now reads the old or the new.
  fs::path part = file;
  // The process id keeps two starts at the same time from writing into the same partial file.
  part += ".part." + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << answer << '\n' << key;
    out.close();
    // Tested after close, because buffered data may fail to reach the disk only then.
    if (!out) {
      fs::remove(part, ec);
      return;
    }
  }
  fs::rename(part, file, ec);
  if (ec) fs::remove(part, ec);
}

std::shared_future<GlRenderer> renderer_for_start(
    const std::optional<std::filesystem::path>& file) {
  // The key is taken before the probe, so the answer is stored under the state that was seen at
  // the start.
  std::string key = gl_stack_key(this_gl_stack());
  if (file) {
    if (auto remembered = recall_gl_renderer(*file, key)) {
      std::promise<GlRenderer> known;
      known.set_value(*remembered);
      return known.get_future().share();
    }
  }
  // The task owns copies of the path and key, since the caller's may be gone before it ends. The
  // last copy of a future from std::async waits for its task when destroyed, so dropping the
  // result early can block until the probe is done. Without a file the probe runs at every start.
  return std::async(std::launch::async,
                    [file, key = std::move(key)] {
                      std::string text;
                      auto found = probe_gl_renderer(&text);
                      if (file)
                        remember_gl_renderer(*file, key,
                                             found == GlRenderer::none
                                                 ? std::nullopt
                                                 : std::optional<std::string>(text));
                      return found;
                    })
      .share();
}

}  // namespace vexmora::desktop::detail
