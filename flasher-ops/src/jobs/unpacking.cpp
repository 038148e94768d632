#include "vexmora/flasher-ops/jobs/unpacking.hpp"

#include <system_error>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/flasher-core/device.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora/flasher-ops/jobs/decompress.hpp"
#include "vexmora/platform/folders.hpp"

namespace vexmora {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string lower_path_text(const fs::path& path) {
  // Bytes that are not UTF-8 would be replaced in a text form; that never touches the ASCII tail
  // the callers look at, so the native bytes serve as they are.
  std::string text = path.native();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<fs::path> unpacked_image_path(const fs::path& image, const Result<fs::path>& cache) {
  std::string lower = lower_path_text(image);
  if (!ends_with(lower, ".xz") && !ends_with(lower, ".gz")) return std::nullopt;
  if (!cache) return std::nullopt;
  std::error_code ec;
  auto folder = fs::canonical(*cache, ec);
  if (ec) return std::nullopt;
  auto parent =
      fs::canonical(image.parent_path().empty() ? fs::path(".") : image.parent_path(), ec);
  if (ec || parent != folder) return std::nullopt;
  return image.parent_path() / image.stem();
}

std::optional<fs::path> unpacked_image_path(const fs::path& image) {
  return unpacked_image_path(image, images_cache_dir());
}

void scan_image_cache(const fs::path& folder, const fs::path& kept) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = lower_path_text(entry.path().filename());
    if (!ends_with(name, ".img") && !ends_with(name, ".img.partial")) continue;
    if (entry.path() == kept) continue;
    remove_quietly(entry.path());
  }
}

Result<bool> unpack_image(const fs::path& source, const fs::path& target, const FlashJobSink& sink,
                          const StopFlag& stop) {
  std::error_code target_ec, source_ec;
  auto target_size = fs::file_size(target, target_ec);
  auto source_size = fs::file_size(source, source_ec);
  if (!target_ec && !source_ec && target_size >= source_size) return false;

  if (!target.has_parent_path()) return fail("The image cache has no folder");
  scan_image_cache(target.parent_path(), target);

  fs::path partial = target;
  partial.replace_extension("img.partial");
  if (auto done = run_unpack_job(source, partial, lower_path_text(source), sink, stop); !done) {
    return fail(done.error());
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return fail("Failed to keep the image: " + os_error_text(ec.value()));
  return true;
}

Status run_unpack_job(const fs::path& source, const fs::path& target, std::string_view lower_source,
                      const FlashJobSink& sink, const StopFlag& stop) {
  (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, 0, 0, 0, 0));
  bool gzip = ends_with(lower_source, ".gz");
  auto done = run_blocking([source, target, gzip, stop, sink]() -> Status {
    return unpack_image_file(source, target, gzip, *stop, [&sink](std::uint64_t bytes, bool last) {
      if (last) {
        (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, bytes, bytes, 100.0, 0));
      } else {
        (*sink)(FlashJobMessage::progress(FlashMessageKind::Decompressing, bytes, 0, 0, 0));
      }
    });
  });
  if (!done) return fail("Decompress task failed: " + done.error());
  return *done;
}

RoadResult customize_image_file(const fs::path& image, ProvisionConfig config) {
  auto device = ImageFileDevice::open(image.string());
  if (!device) return fail("Failed to open the image: " + device.error().text);
  return customize_image(**device, config);
}

RoadResult flash_file_to_board(const fs::path& image, std::unique_ptr<usb::BoardStorage> storage,
                               std::uint64_t image_length, const FlashJobSink& sink) {
  auto source = FileImageSource::open(image.string());
  if (!source) return fail("Failed to open the image: " + source.error().text);
  FlashOptions options{.image_length = image_length, .verify = false};
  RoadResult written =
      flash_to_device(*storage, **source, options, ProvisionConfig{}, report_engine_progress(sink));
  storage.reset();
  return written;
}

}  // namespace vexmora
