// The status block is the board's input to us; the download chunking must hold for any payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexmora/usb-protocol/protocol.hpp"

using namespace vexmora::usb;

// Byte 0 picks the command, bytes 1 to 13 answer its reads, and the rest is the download payload.
// An input of exactly 14 bytes tests an empty payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 14) return 0;
  std::vector<std::uint8_t> sectors(1024);
  UsbOperation op;
  switch (data[0] % 4) {
    case 0:
      op = read_flash_info_command();
      break;
    case 1:
      op = read_sectors_command(1, sectors);
      break;
    case 2:
      op = write_sectors_command(1, sectors);
      break;
    default:
      op = reset_command(data[0]);
      break;
  }
  // Write and control steps fall through as if carried out. The operation is stepped in place
  // because its spans may point into itself.
  for (;;) {
    UsbStep step = usb_operation_step(op);
    if (auto* r = std::get_if<ReadBulk>(&step)) {
      // Each read step gets the same bytes, so a data stage and the status after it see one
      // pattern; a larger buffer keeps its remaining content.
      std::memcpy(r->buffer.data(), data + 1, std::min<std::size_t>(r->buffer.size(), 13));
    } else if (auto* f = std::get_if<Finished>(&step)) {
      if (f->result) {
        if (auto* n = std::get_if<std::uint32_t>(&*f->result); n && *n > 1024) std::abort();
      } else {
        (void)f->result.error().text();
      }
      break;
    }
  }

  const std::uint8_t* payload = data + 14;
  const std::size_t length = size - 14;
  BootDownload download(std::span<const std::uint8_t>(payload, length), 0x471);
  std::vector<std::uint8_t> stream;
  std::size_t transfers = 0;
  while (auto t = download.next()) {
    if (t->data.empty() || t->data.size() > kBootChunkSize) std::abort();
    stream.insert(stream.end(), t->data.begin(), t->data.end());
    // Bounds the loop if next() never ends: 5000 payload bytes allow 5000 / 4096 + 3 = 4
    // transfers.
    if (++transfers > length / kBootChunkSize + 3) std::abort();
  }
  // Payload first, and the CRC appended high byte first leaves a CRC of zero over everything.
  if (stream.size() < length + 2 || std::memcmp(stream.data(), payload, length) != 0) std::abort();
  if (crc16_ccitt(stream) != 0) std::abort();
  return 0;
}
