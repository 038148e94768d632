#pragma once

#include <memory>

#include "vexmora/desktop/context.hpp"

namespace vexmora::app {

inline constexpr const char* kAppVersion = "0.3.10";

// The compiled-in application context around the page's asset provider. A fault in its
// constants panics (status 101).
desktop::Context generate_context(std::shared_ptr<const desktop::AssetProvider> assets);

// The page's grants: the framework's default sets for the window "main", local pages only.
desktop::PermissionTable page_permissions();

}  // namespace vexmora::app
