#pragma once

#include <string>
#include <string_view>

namespace vexmora::desktop::detail {

// What draws OpenGL on this display: nothing, a software rasteriser, or a GPU.
enum class GlRenderer { none, software, hardware };

// The GL_RENDERER text of a software rasteriser (Mesa's llvmpipe, softpipe and swrast,
// SwiftShader), which WebKit would otherwise take for a GPU.
bool is_software_renderer(std::string_view renderer);

// Asks EGL for a GLES context on the default display and reads its renderer. Tens of
// milliseconds with a software rasteriser: run off the main thread, beside the start.
GlRenderer probe_gl_renderer(std::string* renderer_text = nullptr);

// Whether pages are painted and composited with the GPU: not through a software rasteriser, where
// it is slower to the first frame than painting on the CPU and its GL worker has crashed the web
// process. VEXMORA_FLASHER_GPU=on or off overrides the choice.
bool use_gpu_rendering(GlRenderer renderer, const char* override_value);

}  // namespace vexmora::desktop::detail
