/*
 * Lets host code run against boards that exist only in memory. SimulatedBus lists device records
 * and opens them as SimulatedDevice handles, which pass their transfers on to the SimulatedBoard
 * they share. A generation number ties these together: it is part of a record's location, is kept
 * by the handle and rises at each change of mode, so records and handles from before a restart
 * stop working. On the board, bulk traffic moves through phases from command to data to status,
 * under the board's mutex. TempFile and make_loader_file supply the storage and the boot file that
 * tests feed in.
 */
#pragma once

// A Rockchip board on a simulated USB bus. In maskrom mode it reassembles the vendor control
// transfers of each loader entry and checks their CRC; once the 0x472 entry has arrived it
// re-enumerates in loader mode, where it parses command blocks, answers status blocks and serves
// flash info and sectors from a backing file. Faults are injected per command.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/usb-protocol/protocol.hpp"
#include "vexmora/usb-protocol/usb_host.hpp"

namespace vexmora::usb::sim {

// The fault is picked when the command block arrives. Stall, Disconnect and Hang end the command
// there; the others only alter the status block, so a write with FailedStatus still reaches the
// storage.
enum class Fault {
  None,
  FailedStatus,   // status byte 1
  BadTag,         // status echoes another tag
  BadSignature,   // status block begins "USBX"
  BadStatusByte,  // status byte 2
  Stall,          // the command's first transfer stalls
  Disconnect,     // the board is unplugged at the command
  Hang,           // the command's first transfer never completes
  Residue,        // status reports 512 bytes not transferred
  ShortStatus,    // the status block is only its 4-byte signature "USBS"
};

// Only Maskrom and Loader boards are listed on the bus.
enum class Mode { Maskrom, Loader, Running, Gone };

// With an empty storage path the board has 0 sectors, and sector reads and writes fail through the
// status byte.
struct BoardOptions {
  std::uint16_t product_id = 0x350A;
  std::string manufacturer = "Rockchip";
  // Backing file of the storage; its size in whole sectors is the storage size.
  std::filesystem::path storage;
  Mode mode = Mode::Maskrom;
  // Loader mode reports 0 sectors until the board has been sent back to maskrom once.
  bool zero_storage = false;
  // ... or always.
  bool zero_storage_forever = false;
  // After each re-enumeration the board is missing from this many device lists.
  int restart_listings = 0;
  // In maskrom mode bulk transfers get no answer at all (instead of a stall).
  bool maskrom_bulk_hangs = false;
  // The control transfer of this index (counted from 0) stalls; -1 for none.
  int stall_control_at = -1;
  // Overrides the default descriptor set (one interface, bulk OUT 0x01 and IN 0x81).
  std::vector<std::vector<std::uint8_t>> configurations;
};

// The default configuration: one vendor interface with a bulk pair, 512-byte packets.
inline std::vector<std::uint8_t> bulk_pair_configuration() {
  // Each descriptor starts with its own length, and byte 2 of the first holds the total, 9 + 9 + 7
  // + 7 = 32. A change to the parts has to keep it in step. The packet size 0x00, 0x02 is 512, low
  // byte first.
  return {9, 2, 32,   0, 1,    1,    0, 0x80, 50,  // configuration
          9, 4, 0,    0, 2,    0xFF, 6, 5,    0,   // interface 0
          7, 5, 0x01, 2, 0x00, 0x02, 0,            // bulk OUT
          7, 5, 0x81, 2, 0x00, 0x02, 0};           // bulk IN
}

class SimulatedBoard {
 public:
  struct LoaderEntry {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> bytes;  // as the board received it, CRC removed
    bool crc_ok = false;
  };

  explicit SimulatedBoard(BoardOptions options) : options_(std::move(options)) {
    if (options_.configurations.empty()) options_.configurations = {bulk_pair_configuration()};
    if (!options_.storage.empty()) {
      fd_.reset(::open(options_.storage.c_str(), O_RDWR | O_CLOEXEC));
      struct stat st{};
      // A file that cannot be opened leaves the count at 0. A partial last sector is dropped: 1000
      // bytes give 1 sector.
      if (fd_.valid() && ::fstat(fd_.get(), &st) == 0)
        sectors_ = static_cast<std::uint64_t>(st.st_size) / 512;
    }
    mode_ = options_.mode;
  }
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;

  // Decides the fault for each command block (index counts the commands in loader mode).
  std::function<Fault(const CommandBlock&, std::size_t index)> on_command;

  Mode mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
  }
  // Hands out a copy made under the lock, so a test can look through it while another thread
  // drives the board.
  std::vector<CommandBlock> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<LoaderEntry> loader_entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int control_transfers() const {
    std::lock_guard lock(mutex_);
    return control_transfers_;
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // Needs no lock, because the count is set in the constructor and not changed afterwards.
  std::uint64_t storage_sectors() const { return sectors_; }

  void unplug() {
    std::lock_guard lock(mutex_);
    reenumerate(Mode::Gone);
  }

  // What the bus lists for this board, if it is visible now.
  std::optional<UsbDeviceRecord> listing(std::size_t slot) {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Gone || mode_ == Mode::Running) return std::nullopt;
    // Each call uses up one hidden listing. With a count of 2, the next two calls return nothing
    // and the third shows the board.
    if (hidden_listings_ > 0) {
      --hidden_listings_;
      return std::nullopt;
    }
    // The location carries slot and generation, such as "sim:0:1" for the first slot after one
    // change of mode. The bus reads both back when it opens the record.
    return UsbDeviceRecord{
        .vendor_id = kRockchipVendorId,
        .product_id = options_.product_id,
        .manufacturer = options_.manufacturer,
        .configurations = options_.configurations,
        .location = "sim:" + std::to_string(slot) + ":" + std::to_string(generation_)};
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void count_open() {
    std::lock_guard lock(mutex_);
    ++opens_;
  }

  std::expected<std::size_t, TransferError> bulk_out(std::uint64_t gen,
                                                     std::span<const std::uint8_t> data,
                                                     std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>* cancel) {
    // A unique_lock, since the hanging paths release it before they wait. Otherwise unplug() and
    // the getters would block for the whole timeout.
    std::unique_lock lock(mutex_);
    // A handle from before a restart has an old generation and is turned away first, whatever mode
    // the board is in now.
    if (gen != generation_ || mode_ == Mode::Gone) return fail(TransferError::Kind::Disconnected);
    if (mode_ == Mode::Maskrom && options_.maskrom_bulk_hangs) {
      lock.unlock();
      return hang(timeout, cancel);
    }
    if (mode_ != Mode::Loader) return fail(TransferError::Kind::Stall);
    if (phase_ == Phase::AwaitCommand) {
      auto command = decode_command_block(data);
      if (!command) return fail(TransferError::Kind::Stall);
      // Recorded before the fault is picked, so commands() also holds the commands that stalled,
      // hung or lost the board. A block that does not decode is not recorded.
      commands_.push_back(*command);
      command_ = *command;
      fault_ = on_command ? on_command(*command, commands_.size() - 1) : Fault::None;
      if (fault_ == Fault::Disconnect) {
        reenumerate(Mode::Gone);
        return fail(TransferError::Kind::Disconnected);
      }
      // The phase is still AwaitCommand here and in the hanging path, so the next write is taken
      // as a new command.
      if (fault_ == Fault::Stall) return fail(TransferError::Kind::Stall);
      if (fault_ == Fault::Hang) {
        lock.unlock();
        return hang(timeout, cancel);
      }
      received_.clear();
      if (command->transfer_length == 0) {
        phase_ = Phase::Status;
      } else if (command->flags == kDirectionIn) {
        // The reply is read from storage now, but a failure is reported only later, through the
        // status byte.
        prepare_reply();
        phase_ = Phase::DataIn;
      } else {
        phase_ = Phase::DataOut;
      }
      return data.size();
    }
    if (phase_ == Phase::DataOut) {
      received_.insert(received_.end(), data.begin(), data.end());
      // The data may arrive in several writes. Of 1024 bytes sent as two halves, the first half
      // leaves the phase at DataOut and the second stores all of it and moves on to Status.
      if (received_.size() >= command_.transfer_length) {
        ok_ = store(command_.address, received_);
        phase_ = Phase::Status;
      }
      return data.size();
    }
    return fail(TransferError::Kind::Stall);
  }

  std::expected<std::size_t, TransferError> bulk_in(std::uint64_t gen,
                                                    std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds,
                                                    const std::atomic<bool>*) {
    std::lock_guard lock(mutex_);
    if (gen != generation_ || mode_ == Mode::Gone) return fail(TransferError::Kind::Disconnected);
    if (mode_ != Mode::Loader) return fail(TransferError::Kind::Stall);
    // Reads must come in whole 512-byte packets, so even the 13-byte status has to be read into a
    // buffer of at least 512 bytes.
    if (buffer.size() % 512 != 0) return fail(TransferError::Kind::InvalidArgument);
    if (phase_ == Phase::DataIn) {
      // A reply may be shorter than the buffer: 11 bytes of flash info come back in a 512-byte
      // read. The phase moves on after one read, so the host has to take the whole reply at once.
      std::size_t n = std::min(buffer.size(), reply_.size());
      std::copy_n(reply_.begin(), n, buffer.begin());
      phase_ = Phase::Status;
      return n;
    }
    if (phase_ != Phase::Status) return fail(TransferError::Kind::Stall);
    std::uint8_t status[13] = {'U', 'S', 'B', 'S'};
    // Flipping the lowest bit gives a tag that is sure to differ from the one sent.
    std::uint32_t tag = command_.tag ^ (fault_ == Fault::BadTag ? 1u : 0u);
    for (int i = 0; i < 4; ++i) status[4 + i] = static_cast<std::uint8_t>(tag >> (24 - 8 * i));
    std::uint32_t residue = fault_ == Fault::Residue ? 512 : 0;
    for (int i = 0; i < 4; ++i) status[8 + i] = static_cast<std::uint8_t>(residue >> (8 * i));
    // The real outcome is written first and the faults below overwrite it, so an injected fault
    // wins over a good or bad result.
    status[12] = ok_ ? 0 : 1;
    if (fault_ == Fault::FailedStatus) status[12] = 1;
    if (fault_ == Fault::BadStatusByte) status[12] = 2;
    if (fault_ == Fault::BadSignature) status[3] = 'X';
    const std::size_t sent = fault_ == Fault::ShortStatus ? 4 : 13;
    std::copy_n(status, sent, buffer.begin());
    phase_ = Phase::AwaitCommand;
    // Set back to true so that a failed read or write does not spoil the status of a following
    // command without data, which never sets it.
    ok_ = true;
    // A reset takes effect only after its status has been handed over, as the new generation cuts
    // off this handle. With any fault injected the board stays in loader mode.
    if (command_.opcode == kOpReset && fault_ == Fault::None) {
      if (command_.subcode == kResetToMaskrom) {
        // Counted so that a board with zero_storage shows its real size the next time it reaches
        // loader mode.
        maskrom_returns_++;
        reenumerate(Mode::Maskrom);
      } else {
        reenumerate(Mode::Running);
      }
    }
    return sent;
  }

  std::expected<std::size_t, TransferError> control_out(std::uint64_t gen, std::uint8_t type,
                                                        std::uint8_t request, std::uint16_t index,
                                                        std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (gen != generation_ || mode_ == Mode::Gone) return fail(TransferError::Kind::Disconnected);
    if (mode_ != Mode::Maskrom || type != kBootRequestType || request != kBootRequest) {
      return fail(TransferError::Kind::Stall);
    }
    // The counter goes up for the stalled transfer too, so a retry gets past it. Requests refused
    // above are not counted.
    if (control_transfers_++ == options_.stall_control_at) return fail(TransferError::Kind::Stall);
    // A different index starts a new entry and drops an unfinished one.
    if (!download_ || download_->code != index) download_ = LoaderEntry{.code = index};
    auto& bytes = download_->bytes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    // A full chunk means that more follows. The entry stays in download_ until a shorter transfer
    // ends it.
    if (data.size() == kBootChunkSize) return data.size();
    // A transfer shorter than a chunk ends the entry. A lone zero byte after a full chunk is the
    // padding of a payload that left no room; a zero fed to a CRC of 0 keeps it 0.
    bool padded = data.size() == 1 && data[0] == 0 && bytes.size() > 1 &&
                  (bytes.size() - 1) % kBootChunkSize == 0;
    LoaderEntry entry = std::move(*download_);
    download_.reset();
    // Running this CRC over data followed by its own CRC, high byte first, gives 0, so the two
    // bytes need not be taken apart.
    entry.crc_ok = entry.bytes.size() >= 2 && crc16_ccitt(entry.bytes) == 0;
    // With chunks of 4096, a payload of 4094 arrives as 4096 + 1 bytes, and dropping 3 restores
    // it. A payload of 4095 arrives as 4096 + 2; dropping 2 leaves 4096 bytes, with the filler
    // zero still at the end.
    std::size_t trailer = padded ? 3 : 2;
    entry.bytes.resize(entry.bytes.size() >= trailer ? entry.bytes.size() - trailer : 0);
    bool good = entry.crc_ok;
    bool starts = good && entry.code == 0x472;
    // Stored before the check below, so entries with a wrong CRC can be inspected as well.
    entries_.push_back(std::move(entry));
    if (!good) return fail(TransferError::Kind::Stall);
    if (starts) {
      reenumerate(Mode::Loader);
      // Loaded when the 0x472 entry starts loader mode, and then used up by listing().
      hidden_listings_ = options_.restart_listings;
    }
    return data.size();
  }

 private:
  // A command goes from AwaitCommand to DataOut or DataIn, or directly to Status if it has no
  // data. Reading the status leads back to AwaitCommand.
  enum class Phase { AwaitCommand, DataOut, DataIn, Status };

  static std::unexpected<TransferError> fail(TransferError::Kind kind) {
    return std::unexpected(TransferError{kind});
  }

  // Touches no board state, because it runs after the mutex has been released. It polls about once
  // a millisecond, so a cancel ends the wait well before a long timeout.
  static std::expected<std::size_t, TransferError> hang(std::chrono::milliseconds timeout,
                                                        const std::atomic<bool>* cancel) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (cancel && cancel->load()) return fail(TransferError::Kind::Cancelled);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail(TransferError::Kind::TimedOut);
  }

  // The caller must hold the mutex. A half-sent entry and a command in progress are dropped, while
  // the recorded commands and entries stay for the test to read.
  void reenumerate(Mode mode) {
    mode_ = mode;
    ++generation_;
    phase_ = Phase::AwaitCommand;
    download_.reset();
  }

  // The "forever" option wins. With zero_storage alone, the size appears after the first reset to
  // maskrom.
  bool reports_storage() const {
    if (options_.zero_storage_forever) return false;
    return !(options_.zero_storage && maskrom_returns_ == 0);
  }

  void prepare_reply() {
    reply_.assign(command_.transfer_length, 0);
    if (command_.opcode == kOpReadFlashInfo) {
      std::uint32_t sectors = reports_storage() ? static_cast<std::uint32_t>(sectors_) : 0;
      // Low byte first: 128 sectors become 80 00 00 00.
      for (int i = 0; i < 4; ++i) reply_[i] = static_cast<std::uint8_t>(sectors >> (8 * i));
      if (reply_.size() > 4) reply_[4] = 0x80;  // a plausible block size field
      ok_ = true;
    } else if (command_.opcode == kOpReadSectors) {
      // The range check comes first and also rejects an unopened file, so pread gets only a valid
      // descriptor. A read that returns fewer bytes than asked counts as failed.
      ok_ = in_range(command_.address, reply_.size()) &&
            ::pread(fd_.get(), reply_.data(), reply_.size(), off(command_.address)) ==
                static_cast<ssize_t>(reply_.size());
    } else {
      ok_ = false;
    }
  }

  bool store(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Data sent with some other opcode is accepted and then refused through the status byte.
    if (command_.opcode != kOpWriteSectors || !in_range(address, bytes.size())) return false;
    return ::pwrite(fd_.get(), bytes.data(), bytes.size(), off(address)) ==
           static_cast<ssize_t>(bytes.size());
  }

  bool in_range(std::uint32_t address, std::size_t length) const {
    // The address is widened before it is multiplied, since 0x800000 * 512 would wrap to 0 in 32
    // bits. With 128 sectors, one sector at 127 ends at exactly 65536 and fits; one at 128 does
    // not.
    return fd_.valid() && (std::uint64_t{address} * 512 + length) <= sectors_ * 512;
  }
  static off_t off(std::uint32_t address) {
    return static_cast<off_t>(std::uint64_t{address} * 512);
  }

  BoardOptions options_;
  mutable std::mutex mutex_;
  UniqueFd fd_;
  std::uint64_t sectors_ = 0;
  Mode mode_;
  std::uint64_t generation_ = 0;
  int hidden_listings_ = 0;
  int maskrom_returns_ = 0;
  Phase phase_ = Phase::AwaitCommand;
  CommandBlock command_;
  Fault fault_ = Fault::None;
  // Outcome of the current command's data stage. It starts as true because a command without data,
  // such as a reset, has nothing that can fail.
  bool ok_ = true;
  std::vector<std::uint8_t> reply_;
  std::vector<std::uint8_t> received_;
  std::vector<CommandBlock> commands_;
  // The entry now being put together, empty between entries.
  std::optional<LoaderEntry> download_;
  std::vector<LoaderEntry> entries_;
  int control_transfers_ = 0;
  int opens_ = 0;
};

// An open handle, bound to the generation it was opened in. Once the board changes mode its
// transfers fail as disconnected, and the host has to list and open the board again. Endpoint
// numbers are ignored.
class SimulatedDevice final : public UsbDevice {
 public:
  SimulatedDevice(std::shared_ptr<SimulatedBoard> board, std::uint64_t generation)
      : board_(std::move(board)), generation_(generation) {}

  std::expected<void, UsbHostError> claim_interface(std::uint8_t number) override {
    claimed_ = number;
    return {};
  }
  std::expected<std::size_t, TransferError> bulk_out(std::uint8_t,
                                                     std::span<const std::uint8_t> data,
                                                     std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>* cancel) override {
    return board_->bulk_out(generation_, data, timeout, cancel);
  }
  std::expected<std::size_t, TransferError> bulk_in(std::uint8_t, std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel) override {
    return board_->bulk_in(generation_, buffer, timeout, cancel);
  }
  std::expected<std::size_t, TransferError> control_out(std::uint8_t type, std::uint8_t request,
                                                        std::uint16_t, std::uint16_t index,
                                                        std::span<const std::uint8_t> data,
                                                        std::chrono::milliseconds) override {
    return board_->control_out(generation_, type, request, index, data);
  }
  int claimed() const { return claimed_; }

 private:
  std::shared_ptr<SimulatedBoard> board_;
  std::uint64_t generation_;
  // Stays -1 until an interface is claimed, so a test can tell "none" from interface 0.
  int claimed_ = -1;
};

// The simulated bus: boards and plain devices, listed in the order they were added.
class SimulatedBus final : public UsbHost {
 public:
  std::shared_ptr<SimulatedBoard> add_board(BoardOptions options) {
    auto board = std::make_shared<SimulatedBoard>(std::move(options));
    std::lock_guard lock(mutex_);
    // Slots are only appended, so a slot number inside a location stays valid. The board is shared
    // with the test, which can inspect it while the bus uses it.
    slots_.push_back(Slot{board, {}});
    return board;
  }
  void add_device(UsbDeviceRecord record) {
    std::lock_guard lock(mutex_);
    // The null board marks a plain device, which can be listed but not opened.
    slots_.push_back(Slot{nullptr, std::move(record)});
  }

  // When set, listing fails with this text.
  std::optional<std::string> listing_error;
  // Called before every open of a board.
  std::function<void()> on_open;
  int listings() const { return listings_.load(); }

  std::expected<std::vector<UsbDeviceRecord>, std::string> list_devices() override {
    // Failed listings are counted as well.
    ++listings_;
    if (listing_error) return std::unexpected(*listing_error);
    std::lock_guard lock(mutex_);
    std::vector<UsbDeviceRecord> out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].board) {
        out.push_back(slots_[i].record);
      } else if (auto record = slots_[i].board->listing(i)) {
        out.push_back(std::move(*record));
      }
    }
    return out;
  }

  std::expected<std::unique_ptr<UsbDevice>, UsbHostError> open(
      const UsbDeviceRecord& record) override {
    // Called before the bus lock is taken, so the callback may unplug a board or add one between
    // listing and opening.
    if (on_open) on_open();
    std::size_t slot = 0;
    std::uint64_t generation = 0;
    if (std::sscanf(record.location.c_str(), "sim:%zu:%lu", &slot, &generation) != 2) {
      return std::unexpected(UsbHostError{"NotSupported"});
    }
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size() || !slots_[slot].board) {
      return std::unexpected(UsbHostError{"NotSupported"});
    }
    auto board = slots_[slot].board;
    // Catches a record listed before a restart or an unplug. The board's mutex is taken here
    // inside the bus's, and the board never calls the bus, so the two cannot deadlock.
    if (board->generation() != generation || board->mode() == Mode::Gone) {
      return std::unexpected(UsbHostError{"NoDevice"});
    }
    board->count_open();
    return std::make_unique<SimulatedDevice>(board, generation);
  }

 private:
  struct Slot {
    std::shared_ptr<SimulatedBoard> board;
    UsbDeviceRecord record;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::atomic<int> listings_{0};
};

// A zero-filled file under the temporary folder, removed with the object (a board's storage).
class TempFile {
 public:
  explicit TempFile(std::uint64_t bytes) {
    static std::atomic<int> counter{0};
    // Process id and counter together keep apart the names of test programs running side by side
    // and of several files in one of them.
    path_ = std::filesystem::temp_directory_path() /
            ("vexmora-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Growing an empty file with ftruncate fills it with zeros.
    if (fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) path_.clear();
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::uint8_t> contents() const {
    return read_file_bytes(path_).value_or(std::vector<std::uint8_t>());
  }

 private:
  std::filesystem::path path_;
};

struct LoaderFixtureEntry {
  std::uint16_t code = 0x471;
  std::vector<std::uint8_t> data;
  std::uint32_t delay_ms = 0;
};

// A Rockchip boot file ("BOOT" header, one entry table per code, 57-byte records, payloads after).
inline std::vector<std::uint8_t> make_loader_file(const std::vector<LoaderFixtureEntry>& entries) {
  constexpr std::size_t kHeader = 102, kRecord = 57;
  std::vector<const LoaderFixtureEntry*> tables[2];
  // Code 0x472 goes to the second table and any other code to the first. The order within a table
  // is kept.
  for (const auto& e : entries) tables[e.code == 0x472 ? 1 : 0].push_back(&e);
  // Space for all the records is reserved up front, so payloads can simply be appended. With two
  // entries the first payload starts at 102 + 2 * 57 = 216.
  std::vector<std::uint8_t> file(kHeader + kRecord * entries.size(), 0);
  std::memcpy(file.data(), "BOOT", 4);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::size_t record = kHeader;
  for (int t = 0; t < 2; ++t) {
    // Each table descriptor takes 6 bytes: the number of records, a 4-byte offset to the first
    // one, and the record size.
    std::size_t desc = t == 0 ? 25 : 31;
    file[desc] = static_cast<std::uint8_t>(tables[t].size());
    // The position runs on across both tables, so the second table starts right after the records
    // of the first. An empty table still gets an offset, with a count of 0.
    put32(desc + 1, static_cast<std::uint32_t>(record));
    file[desc + 5] = kRecord;
    for (const auto* e : tables[t]) {
      // The file size is taken before the payload is appended, which makes it the offset of that
      // payload.
      put32(record + 45, static_cast<std::uint32_t>(file.size()));
      put32(record + 49, static_cast<std::uint32_t>(e->data.size()));
      put32(record + 53, e->delay_ms);
      file.insert(file.end(), e->data.begin(), e->data.end());
      record += kRecord;
    }
  }
  return file;
}

}  // namespace vexmora::usb::sim
