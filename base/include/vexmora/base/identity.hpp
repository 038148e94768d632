#pragma once

namespace vexmora {

// One identifier shared by the window configuration and every per-user folder.
inline constexpr const char* kAppIdentifier = "com.vexmora.flasher";
inline constexpr const char* kProductName = "Vexmora Flasher";

}  // namespace vexmora
