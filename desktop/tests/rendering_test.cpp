#include "rendering.hpp"

#include <gtest/gtest.h>

namespace vexmora::desktop::detail {
namespace {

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
  EXPECT_TRUE(use_gpu_rendering(GlRenderer::hardware, "anything else"));
}

}  // namespace
}  // namespace vexmora::desktop::detail
