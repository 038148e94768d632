#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/sha256.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"
#include "vexmora_test/loopback_http.hpp"

namespace vexmora::test::download {

// How the server answers one image request.
struct Plan {
  enum Kind {
    Serve,        // honours a range with 206 and Content-Range
    IgnoreRange,  // 200 with the whole image
    WrongStart,   // 206 naming byte 0, with the whole image
    Status,       // `status` with a short body
    BreakAt,      // declares the rest, closes the connection at byte `at` of the image
    ShortRange,   // 206 that declares and sends 10 bytes less than the rest
    NoLength,     // whole image, chunked
    CancelAt,     // like NoLength, raising `cancel` once byte `at` has been sent
  } kind = Serve;
  long status = 0;
  std::size_t at = 0;
};

inline std::string make_image(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline std::string sha_of(std::string_view data) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// The image at any path but "/sum" (its checksum body), answering image requests as the queued
// plans say (Serve once they run out). Records the Range header of each image request.
class ImageServer {
 public:
  explicit ImageServer(std::string image) : image_(std::move(image)) {
    checksum_ = sha_of(image_) + "  image.img.xz\n";
    server_.route("GET", "/sum", [this](const test::loopback::Request&) {
      std::lock_guard lock(mutex_);
      return test::loopback::Response::text(checksum_, static_cast<int>(checksum_status_));
    });
    server_.route_prefix("GET", "/",
                         [this](const test::loopback::Request& req) { return answer(req); });
    server_.set_keep_alive(false);
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  void plan(std::vector<Plan> plans) {
    std::lock_guard lock(mutex_);
    plans_.assign(plans.begin(), plans.end());
  }
  void set_checksum(std::string body, long status = 200) {
    std::lock_guard lock(mutex_);
    checksum_ = std::move(body);
    checksum_status_ = status;
  }
  // The Range header of each image request so far ("" when none).
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Raised just before `cancel` when set.
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  const std::string& image() const { return image_; }

 private:
  test::loopback::Response answer(const test::loopback::Request& req) {
    using test::loopback::Response;
    Plan plan;
    std::string range = req.header("Range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
      if (!plans_.empty()) {
        plan = plans_.front();
        plans_.pop_front();
      }
    }
    std::size_t offset = 0;
    if (range.starts_with("bytes=")) offset = std::stoull(range.substr(6));
    const std::size_t size = image_.size();
    // Declares `length` bytes from `from`, sends them up to image byte `stop_at`, then closes.
    auto provide_from = [this](std::size_t from, std::size_t length, std::size_t stop_at) {
      Response res =
          Response::text(image_.substr(from, std::min(length, stop_at > from ? stop_at - from : 0)),
                         200, "application/octet-stream");
      res.content_length = length;
      return res;
    };
    auto partial = [&](Response res, std::size_t first) {
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, size - 1, size));
      return res;
    };
    switch (plan.kind) {
      case Plan::Serve:
        if (!range.empty()) return partial(provide_from(offset, size - offset, size), offset);
        return provide_from(0, size, size);
      case Plan::IgnoreRange:
        return provide_from(0, size, size);
      case Plan::WrongStart:
        return partial(provide_from(0, size, size), 0);
      case Plan::Status:
        return Response::text("<html>failure</html>", static_cast<int>(plan.status), "text/html");
      case Plan::BreakAt: {
        Response res = provide_from(offset, size - offset, plan.at);
        return range.empty() ? res : partial(std::move(res), offset);
      }
      case Plan::ShortRange: {
        std::size_t rest = size - offset >= 10 ? size - offset - 10 : 0;
        return partial(provide_from(offset, rest, offset + rest), offset);
      }
      case Plan::NoLength:
      case Plan::CancelAt: {
        Response res = Response::text(image_, 200, "application/octet-stream");
        res.framing = Response::Framing::Chunked;
        if (plan.kind == Plan::CancelAt) {
          // As cancel_flash does: the cancelled mark first, then the flag work polls; the rest
          // is held back until the client gives up.
          res.stall =
              test::loopback::Stall{.after_body_bytes = plan.at, .on_begin = [this] {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      if (cancel_requested) cancel_requested->store(true);
                                      cancel->store(true);
                                    }};
        }
        return res;
      }
    }
    return Response::with_status(500);
  }

  std::string image_;
  mutable std::mutex mutex_;
  std::string checksum_;
  long checksum_status_ = 200;
  std::deque<Plan> plans_;
  std::vector<std::string> ranges_;
  test::loopback::LoopbackHttpServer server_;
};

}  // namespace vexmora::test::download
