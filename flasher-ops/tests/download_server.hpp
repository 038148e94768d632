#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/sha256.hpp"
#include "vexmora/flasher-core/vexmorad.hpp"

namespace vexmora::download_testing {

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
    server_.Get("/sum", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = checksum_status_;
      res.set_content(checksum_, "text/plain");
    });
    server_.Get(R"(/.*)",
                [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ImageServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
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
  void answer(const httplib::Request& req, httplib::Response& res) {
    Plan plan;
    std::string range = req.get_header_value("Range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
      if (!plans_.empty()) {
        plan = plans_.front();
        plans_.pop_front();
      }
    }
    // The handler answers ranges itself; httplib's own range handling would rewrite them.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::size_t offset = 0;
    if (range.starts_with("bytes=")) offset = std::stoull(range.substr(6));
    const std::size_t size = image_.size();
    auto provide_from = [this, &res](std::size_t from, std::size_t length, std::size_t stop_at) {
      res.set_content_provider(
          length, "application/octet-stream",
          [this, from, stop_at](std::size_t off, std::size_t len, httplib::DataSink& sink) {
            std::size_t pos = from + off;
            if (pos >= stop_at) return false;  // drops the connection
            std::size_t n = std::min({len, stop_at - pos, std::size_t{65536}});
            return sink.write(image_.data() + pos, n);
          });
    };
    switch (plan.kind) {
      case Plan::Serve:
        if (!range.empty()) {
          res.status = 206;
          res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, size - 1, size));
          provide_from(offset, size - offset, size);
        } else {
          provide_from(0, size, size);
        }
        return;
      case Plan::IgnoreRange:
        provide_from(0, size, size);
        return;
      case Plan::WrongStart:
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", size - 1, size));
        provide_from(0, size, size);
        return;
      case Plan::Status:
        res.status = static_cast<int>(plan.status);
        res.set_content("<html>failure</html>", "text/html");
        return;
      case Plan::BreakAt:
        if (!range.empty()) {
          res.status = 206;
          res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, size - 1, size));
        }
        provide_from(offset, size - offset, plan.at);
        return;
      case Plan::ShortRange: {
        std::size_t rest = size - offset >= 10 ? size - offset - 10 : 0;
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, size - 1, size));
        provide_from(offset, rest, offset + rest);
        return;
      }
      case Plan::NoLength:
      case Plan::CancelAt: {
        auto cancel_at = plan.kind == Plan::CancelAt ? plan.at : size + 1;
        // Raised once per answer: this provider goes on being called until the server notices
        // that the client left, and the test may have lowered the flags for its next call by then.
        auto raised = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, cancel_at, raised](std::size_t off, httplib::DataSink& sink) {
              if (off >= cancel_at) {
                // As cancel_flash does: the cancelled mark first, then the flag work polls.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!*raised) {
                  *raised = true;
                  if (cancel_requested) cancel_requested->store(true);
                  cancel->store(true);
                }
                // Holds the rest back until the client gives up.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.is_writable();
              }
              if (off >= image_.size()) {
                sink.done();
                return true;
              }
              std::size_t n = std::min<std::size_t>(65536, image_.size() - off);
              return sink.write(image_.data() + off, n);
            });
        return;
      }
    }
  }

  std::string image_;
  mutable std::mutex mutex_;
  std::string checksum_;
  long checksum_status_ = 200;
  std::deque<Plan> plans_;
  std::vector<std::string> ranges_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A fresh folder under /tmp, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/vexmora-download-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexmora::download_testing
