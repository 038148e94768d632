/*
 * Covers how the program decides whether a GPU paints: a renderer's name is sorted into hardware
 * or software, a switch may overrule that, and the answer is remembered in a file. The file holds
 * the answer on its first line and then a key describing the GL stack. A remembered answer counts
 * only while that key equals the current one. The tests therefore change a made-up stack one part
 * at a time, and then run the real start against the machine's own stack.
 */
#include "rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::desktop::detail {
namespace {

// LLVM in a name is no sign of software: the radeonsi entry carries it too, so the match has to be
// on the rasteriser's own name.
TEST(Rendering, SoftwareRasterisersAreToldFromGpus) {
  for (const char* software : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa X11 swrast",
                               "Software Rasterizer", "Google SwiftShader"})
    EXPECT_TRUE(is_software_renderer(software)) << software;
  for (const char* gpu :
       {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
        "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)",
        "NVIDIA GeForce RTX 3060/PCIe/SSE2", "virgl (Intel(R) Iris(R) Xe Graphics)"})
    EXPECT_FALSE(is_software_renderer(gpu)) << gpu;
}

TEST(Rendering, OnlyAGpuPaintsUnlessTheSwitchSaysOtherwise) {
  EXPECT_TRUE(use_gpu_rendering(GlRenderer::hardware, nullptr));
  EXPECT_FALSE(use_gpu_rendering(GlRenderer::software, nullptr));
  EXPECT_FALSE(use_gpu_rendering(GlRenderer::none, nullptr));
  EXPECT_TRUE(use_gpu_rendering(GlRenderer::software, "on"));
  EXPECT_FALSE(use_gpu_rendering(GlRenderer::hardware, "off"));
  // A value other than on or off does not keep a GPU from painting.
  EXPECT_TRUE(use_gpu_rendering(GlRenderer::hardware, "anything else"));
}

std::string read_all(const std::filesystem::path& path) {
  return read_file_text(path).value_or(std::string());
}

void write_all(const std::filesystem::path& path, const std::string& text) {
  // A stream does not create folders, so the parent must exist before this is called.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(RememberedRenderer, IsRecalledOnlyForTheKeyItWasWrittenFor) {
  test::files::TempDir dir;
  auto file = dir / "cache" / "gl-renderer";
  const std::string key = "gl stack 1\nkernel 6.1\n/lib/libEGL.so.1 1:2 3 4.5 6.7\n";
  EXPECT_EQ(recall_gl_renderer(file, key), std::nullopt);

  struct Case {
    std::optional<std::string> text;
    GlRenderer expected;
  };
  // Having no renderer is an answer worth keeping: it is recalled as none, while nullopt means
  // that nothing usable was remembered.
  for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", GlRenderer::software},
                        Case{"Mesa Intel(R) UHD Graphics 620", GlRenderer::hardware},
                        Case{std::nullopt, GlRenderer::none}}) {
    remember_gl_renderer(file, key, c.text);
    EXPECT_EQ(recall_gl_renderer(file, key), c.expected) << c.text.value_or("none");
    // This key is longer and the next one lacks only its last line break, so a matching beginning
    // is not enough.
    EXPECT_EQ(recall_gl_renderer(file, key + "DISPLAY=:1\n"), std::nullopt);
    EXPECT_EQ(recall_gl_renderer(file, key.substr(0, key.size() - 1)), std::nullopt);
  }
  // Only the answer and its key are kept, nothing left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // Whatever else the file holds is no answer.
  for (const std::string& spoilt : {std::string(), std::string("renderer"), "gpu yes\n" + key,
                                    std::string("none"), "renderer x\nrenderer y\n" + key}) {
    // Two of these end with the right key, so what stands before it counts too: "gpu yes" is no
    // known answer, and a second renderer line does not belong there.
    write_all(file, spoilt);
    EXPECT_EQ(recall_gl_renderer(file, key), std::nullopt) << spoilt;
  }
}

TEST(RememberedRenderer, TheKeyChangesWithTheDriversTheDevicesAndTheSwitches) {
  test::files::TempDir dir;
  std::filesystem::create_directories(dir / "lib" / "dri");
  std::filesystem::create_directories(dir / "dev");
  write_all(dir / "lib" / "libEGL_mesa.so.0", "mesa");
  write_all(dir / "lib" / "dri" / "swrast_dri.so", "swrast");
  write_all(dir / "dev" / "card0", "");
  // The second library does not exist yet, so its absence must be reflected in the key for its
  // later arrival to show.
  GlStack stack{.files = {dir / "lib" / "libEGL_mesa.so.0", dir / "lib" / "libEGL_nvidia.so.0"},
                .folders = {dir / "lib" / "dri"},
                .devices = {dir / "dev"},
                .variables = {"VEXMORA_TEST_GL_SWITCH"}};
  // This also puts the variable back at the end, after the plain setenv calls below.
  test::env::ScopedEnv unset("VEXMORA_TEST_GL_SWITCH", std::nullopt);
  std::string before = gl_stack_key(stack);
  EXPECT_EQ(gl_stack_key(stack), before);

  auto changed = [&](const char* what, auto&& change) {
    change();
    std::string after = gl_stack_key(stack);
    EXPECT_NE(after, before) << what;
    // Each change is compared with the state just before it, so one that leaves the key alone
    // cannot hide behind an earlier one.
    before = after;
  };
  changed("a driver replaced", [&] {
    std::filesystem::remove(dir / "lib" / "dri" / "swrast_dri.so");
    write_all(dir / "lib" / "dri" / "swrast_dri.so", "swrast, newer");
  });
  changed("a driver added", [&] { write_all(dir / "lib" / "dri" / "iris_dri.so", "iris"); });
  changed("a vendor library installed", [&] { write_all(dir / "lib" / "libEGL_nvidia.so.0", ""); });
  changed("a render device added", [&] { write_all(dir / "dev" / "renderD128", ""); });
  changed("a switch set", [&] { ::setenv("VEXMORA_TEST_GL_SWITCH", "1", 1); });
  changed("a switch changed", [&] { ::setenv("VEXMORA_TEST_GL_SWITCH", "2", 1); });

  // A device node's own time is not counted: it is new at every boot.
  std::filesystem::last_write_time(dir / "dev" / "card0",
                                   std::filesystem::file_time_type::clock::now());
  EXPECT_EQ(gl_stack_key(stack), before);
}

// The application's start keeps the answer it probed and re-probes once the GL stack changed.
TEST(RememberedRenderer, TheStartProbesOnlyWhenTheStackChanged) {
  test::files::TempDir dir;
  auto file = dir / "com.vexmora.flasher" / "gl-renderer";
  const std::string key = gl_stack_key(this_gl_stack());
  // Waiting lets the probe finish and write its answer before the file is read.
  renderer_for_start(file).wait();
  std::string probed = read_all(file);
  EXPECT_TRUE(probed.ends_with(key)) << probed;
  // The machine running the test may have no GL renderer, so both forms are accepted.
  EXPECT_TRUE(probed.starts_with("renderer ") || probed.starts_with("none\n")) << probed;

  // An answer for this stack is taken as it is, with no probe to rewrite it.
  write_all(file, "renderer Remembered GPU\n" + key);
  // The invented name sorts as hardware, and a probe would have overwritten it.
  EXPECT_EQ(renderer_for_start(file).get(), GlRenderer::hardware);
  EXPECT_EQ(read_all(file), "renderer Remembered GPU\n" + key);

  // Another stack's answer is probed anew.
  write_all(file, "renderer Remembered GPU\ngl stack 1\nkernel 2.6\n");
  renderer_for_start(file).wait();
  EXPECT_EQ(read_all(file), probed);
}

}  // namespace
}  // namespace vexmora::desktop::detail
