#include "vexmora/app/flash_request.hpp"

namespace vexmora::app {

FlashFlags flash_flags(const FlasherState& state) {
  return {.stop = state.cancel_download, .cancel_requested = state.cancel_flash};
}

void raise_flash_cancel(FlasherState& state) {
  // cancel_requested first: a job that sees stop raised then reads it as cancelled.
  state.cancel_flash->store(true);
  state.cancel_download->store(true);
}

}  // namespace vexmora::app
