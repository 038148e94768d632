#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora::desktop::detail {

// What draws OpenGL on this display: nothing, a software rasteriser, or a GPU.
enum class GlRenderer { none, software, hardware };

// The GL_RENDERER text of a software rasteriser (Mesa's llvmpipe, softpipe and swrast,
// SwiftShader), which WebKit would otherwise take for a GPU.
bool is_software_renderer(std::string_view renderer);

// Asks EGL for a GLES context on the default display and reads its renderer. Tens of
// milliseconds with a software rasteriser, and it loads the whole driver stack: run it only when
// no remembered answer fits, off the main thread.
GlRenderer probe_gl_renderer(std::string* renderer_text = nullptr);

// Whether pages are painted and composited with the GPU: not through a software rasteriser, where
// it is slower to the first frame than painting on the CPU and its GL worker has crashed the web
// process. VEXMORA_FLASHER_GPU=on or off overrides the choice.
bool use_gpu_rendering(GlRenderer renderer, const char* override_value);

// What the probe's answer depends on. Files and folder entries count by identity, size and
// change time; device folders by their nodes' names and numbers (a node's time changes at every
// boot); variables by their values.
struct GlStack {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> devices;
  std::vector<std::string> variables;
};

// This machine's GL libraries and drivers, its render devices, the display and the switches
// glvnd and Mesa read.
GlStack this_gl_stack();

// A text that changes whenever anything of the stack does.
std::string gl_stack_key(const GlStack& stack);

// The renderer remembered in the file for this key; nothing when the file is missing, unreadable
// or was written for another key.
std::optional<GlRenderer> recall_gl_renderer(const std::filesystem::path& file,
                                             const std::string& key);

// Keeps the probe's answer (the renderer's text, or nothing when EGL gave no context) for this
// key. The text rather than the verdict, so that a newer build judges it anew.
void remember_gl_renderer(const std::filesystem::path& file, const std::string& key,
                          const std::optional<std::string>& renderer_text);

// This start's answer: the one remembered in the file (when given) for this machine's GL stack,
// else a probe on a thread of its own, remembered once it ends. Called once the toolkit holds its
// display: the probe's own X connection, closed as the only client of a server (Xvfb, as
// xvfb-run starts it), resets the server, and a connection made in that moment fails.
std::shared_future<GlRenderer> renderer_for_start(const std::optional<std::filesystem::path>& file);

}  // namespace vexmora::desktop::detail
