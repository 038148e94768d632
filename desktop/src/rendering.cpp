#include "rendering.hpp"

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include "vexmora/base/text.hpp"

namespace vexmora::desktop::detail {

bool is_software_renderer(std::string_view renderer) {
  std::string lower = ascii_lowercase(renderer);
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

GlRenderer probe_gl_renderer(std::string* renderer_text) {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return GlRenderer::none;
  GlRenderer found = GlRenderer::none;
  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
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
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  }
  eglTerminate(display);
  return found;
}

bool use_gpu_rendering(GlRenderer renderer, const char* override_value) {
  std::string_view forced = override_value ? override_value : "";
  if (forced == "on") return true;
  if (forced == "off") return false;
  return renderer == GlRenderer::hardware;
}

}  // namespace vexmora::desktop::detail
