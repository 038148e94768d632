#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexmora/app/command_table.hpp"

namespace vexmora::app::test_support {

// Records each handler call with its arguments as one JSON text, and starts tasks on threads
// of its own that the test waits for.
class Recorder final : public CommandHandlers {
 public:
  ~Recorder() override { join_tasks(); }

  // Tasks run at once on the caller's thread instead (for the fuzz target).
  bool inline_tasks = false;

  void spawn(std::string name, std::function<void()> fn) override {
    if (inline_tasks) return fn();
    std::lock_guard lock(mu_);
    spawned_.push_back(name);
    // As the runtime does: what escapes a task ends only that task.
    threads_.emplace_back([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  }
  void join_tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> spawned() {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  void throw_in(std::string command) {
    std::lock_guard lock(mu_);
    throwing_.insert(std::move(command));
  }
  void answer_with(std::string command, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(command)] = std::move(reply);
  }
  // Holds the named command's handler until release().
  void hold(std::string command) {
    std::lock_guard lock(mu_);
    held_.insert(std::move(command));
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }

  Reply track(std::string event, json::Value props) override { return note("track", event, props); }
  Reply test_wifi(std::string ssid, std::string password) override {
    return note("test_wifi", ssid, password);
  }
  Reply join_wifi(std::string ssid, std::string password) override {
    return note("join_wifi", ssid, password);
  }
  Reply flash_image(FlashJobRequest request) override { return note("flash_image", request); }
  Reply debug_reply(std::uint64_t id, json::Value result) override {
    return note("debug_reply", id, result);
  }
  Reply list_backups() override { return note("list_backups"); }
  Reply cancel_flash() override { return note("cancel_flash"); }
  Reply probe_device(std::string url) override { return note("probe_device", url); }
  Reply list_releases(std::optional<std::string> channel,
                      std::optional<std::string> board) override {
    return note("list_releases", channel, board);
  }
  Reply prepare_image(std::string path) override { return note("prepare_image", path); }
  Reply backup_device(std::string url) override { return note("backup_device", url); }
  Reply delete_backup(std::string id) override { return note("delete_backup", id); }
  Reply cloud_account() override { return note("cloud_account"); }
  Reply mint_auth_key(std::string server, std::string key, std::string user) override {
    return note("mint_auth_key", server, key, user);
  }
  Reply probe_devices(std::vector<std::string> urls) override {
    return note("probe_devices", urls);
  }
  Reply read_settings() override { return note("read_settings"); }
  Reply download_image(std::string job, std::string url, std::string checksum) override {
    return note("download_image", job, url, checksum);
  }
  Reply fetch_tang_adv(std::string url) override { return note("fetch_tang_adv", url); }
  Reply cloud_sign_out() override { return note("cloud_sign_out"); }
  Reply cloud_mark_lost(std::string id) override { return note("cloud_mark_lost", id); }
  Reply detect_ssh_keys() override { return note("detect_ssh_keys"); }
  Reply read_public_key(std::string path) override { return note("read_public_key", path); }
  Reply headscale_users(std::string server, std::string key) override {
    return note("headscale_users", server, key);
  }
  Reply tailscale_login(std::string url) override { return note("tailscale_login", url); }
  Reply local_tailscale() override { return note("local_tailscale"); }
  Reply update_settings(json::Value patch) override { return note("update_settings", patch); }
  Reply prepare_vexmorad(std::string image) override { return note("prepare_vexmorad", image); }
  Reply cloud_list_cards() override { return note("cloud_list_cards"); }
  Reply reveal_event_log() override { return note("reveal_event_log"); }
  Reply tailscale_status(std::string url) override { return note("tailscale_status", url); }
  Reply list_block_devices() override { return note("list_block_devices"); }
  Reply save_recovery_file(std::string name, std::string contents) override {
    return note("save_recovery_file", name, contents);
  }
  Reply cloud_sign_in_poll(std::string token) override { return note("cloud_sign_in_poll", token); }
  Reply list_wifi_networks() override { return note("list_wifi_networks"); }
  Reply open_device_window(std::string url, std::string title) override {
    return note("open_device_window", url, title);
  }
  Reply list_running_boards() override { return note("list_running_boards"); }
  Reply cloud_sign_in_start() override { return note("cloud_sign_in_start"); }
  Reply cloud_create_keyset(std::string label) override {
    return note("cloud_create_keyset", label);
  }
  Reply identify_public_key(std::string key) override { return note("identify_public_key", key); }
  Reply set_background_backups(bool on) override { return note("set_background_backups", on); }
  Reply cloud_provision_device(std::string name) override {
    return note("cloud_provision_device", name);
  }
  Reply set_device_control_server(std::string url, std::string server) override {
    return note("set_device_control_server", url, server);
  }

 private:
  template <typename... A>
  Reply note(std::string name, const A&... args) {
    json::Writer w;
    w.begin_array();
    (json::Codec<A>::write(w, args), ...);
    w.end_array();
    std::unique_lock lock(mu_);
    calls_.push_back(name + w.text());
    cv_.wait(lock, [&] { return !held_.contains(name); });
    if (throwing_.contains(name)) throw std::runtime_error("handler fault");
    auto it = replies_.find(name);
    return it == replies_.end() ? Reply("null") : it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_, spawned_;
  std::vector<std::thread> threads_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> held_, throwing_;
};

}  // namespace vexmora::app::test_support
