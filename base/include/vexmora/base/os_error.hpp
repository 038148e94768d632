#pragma once

#include <string>

namespace vexmora {

// The system's message for an error code followed by " (os error N)".
std::string os_error_text(int code);

// os_error_text(errno), read at the call.
std::string last_os_error();

}  // namespace vexmora
