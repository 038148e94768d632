/*
 * Tests BoardStorage end to end against a simulated board whose storage is a temporary file. Each
 * test opens the board through the real transport, acts on the storage, then checks both the bytes
 * in the file and the commands the board received. Faults, hangs and pauses are injected through
 * the board's on_command hook, which sees a command and its index. Opening the storage sends a
 * flash-info command first, so that probe has index 0 and the first command of a test has index 1.
 */
#include "vexmora/usb-protocol/board_storage.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulated_board.hpp"
#include "vexmora/flasher-core/engine.hpp"
#include "vexmora_test/files.hpp"

using namespace vexmora;
using namespace vexmora::usb;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

using test::files::kMiB;

// The same length and seed give the same bytes, so failures can be repeated. The arithmetic wraps
// at 32 bits by design, and the output comes from bits 16 to 23 of the state.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// A board in loader mode with a zero-filled storage file of `size` bytes.
struct Board {
  explicit Board(std::uint64_t size) : storage(size) {
    board = bus.add_board({.storage = storage.path(), .mode = sim::Mode::Loader});
  }
  // Without a flag from the caller, the storage gets a fresh one that nobody raises. The size
  // comes from the board's own flash info, as it would with real hardware.
  BoardStorage open(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    auto t = open_usb_flash_transport(bus, bus.list_devices()->at(0));
    EXPECT_TRUE(t.has_value());
    auto size = read_flash_info(*t)->size_bytes();
    return BoardStorage(std::move(*t), size,
                        cancel ? cancel : std::make_shared<std::atomic<bool>>());
  }
  // The commands after the flash-info probe, as (opcode, first sector, sectors).
  std::vector<std::tuple<int, std::uint32_t, int>> commands() const {
    std::vector<std::tuple<int, std::uint32_t, int>> out;
    auto all = board->commands();
    // Starting at 1 leaves out the probe sent by open(), so tests list just their own commands.
    for (std::size_t i = 1; i < all.size(); ++i)
      out.emplace_back(all[i].opcode, all[i].address, all[i].count);
    return out;
  }
  // Members are destroyed in reverse order, so the board and the bus are gone before their storage
  // file is.
  sim::TempFile storage;
  sim::SimulatedBus bus;
  std::shared_ptr<sim::SimulatedBoard> board;
};

class BytesSource final : public ImageSource {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // At the end of the image the remainder is 0, and the read returns 0 instead of an error.
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  // Held by reference: the image must outlive the source.
  const Bytes& bytes_;
  std::size_t at_ = 0;
};

TEST(BoardStorageTest, EngineWritesAnImageOntoTheBoard) {
  Board b(8 * kMiB);
  auto storage = b.open();
  // The extra 1000 bytes are one whole sector and 488 bytes, so the image ends in the middle of a
  // sector.
  Bytes image = pattern(3 * kMiB + 1000);
  BytesSource source(image);
  auto written = write_image_to_device(
      storage, source, {.image_length = image.size(), .verify = false}, nullptr, nullptr);
  ASSERT_TRUE(written.has_value()) << written.error();
  Bytes card = b.storage.contents();
  ASSERT_EQ(card.size(), 8 * kMiB);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), card.begin()));
  // The unaligned tail went through the sector buffer and was written back by the sync.
  EXPECT_EQ(card[image.size()], 0);

  // Whole mebibytes travel as 16 commands of 128 sectors each.
  int full = 0;
  for (auto [opcode, sector, count] : b.commands()) {
    if (opcode == kOpWriteSectors && count == 128) ++full;
  }
  EXPECT_EQ(full, 16 * 4);  // tail wipe, body MiB 1 and 2, block 0
}

// A single write takes at most 65536 bytes, which is 128 sectors. write_all has to loop over the
// rest, and the addresses checked below show that the sixteen pieces follow each other without gap
// or overlap.
TEST(BoardStorageTest, WholeMebibyteIsSixteenCommands) {
  Board b(8 * kMiB);
  auto storage = b.open();
  Bytes block = pattern(kMiB);
  auto first = storage.write(block);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 65536u);
  ASSERT_TRUE(storage.write_all(std::span(block).subspan(*first)).has_value());
  auto commands = b.commands();
  ASSERT_EQ(commands.size(), 16u);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i], std::make_tuple(int{kOpWriteSectors}, std::uint32_t(i * 128), 128));
  }
}

// Byte 1000 lies 488 bytes into sector 1, which spans 512 to 1023. Changing part of a sector means
// reading it first, holding the change in memory and writing the whole sector back later.
TEST(BoardStorageTest, UnalignedWritesGoThroughTheSectorBuffer) {
  Board b(64 * 1024);
  auto storage = b.open();
  auto& area = storage.adapter();
  ASSERT_EQ(*storage.seek(SeekOrigin::Start, 1000), 1000u);
  Bytes ten(10, 0xAA);
  EXPECT_EQ(*storage.write(ten), 10u);
  EXPECT_EQ(area.position(), 1010u);
  // Sector 1 was read; nothing is written yet.
  EXPECT_THAT(b.commands(), testing::ElementsAre(std::make_tuple(int{kOpReadSectors}, 1u, 1)));
  ASSERT_TRUE(storage.flush().has_value());
  EXPECT_EQ(std::get<0>(b.commands().back()), kOpWriteSectors);
  Bytes card = b.storage.contents();
  // The bytes on either side of the ten must keep their old value, which shows that the sector was
  // merged and not replaced.
  EXPECT_EQ(card[999], 0);
  EXPECT_EQ(card[1000], 0xAA);
  EXPECT_EQ(card[1009], 0xAA);
  EXPECT_EQ(card[1010], 0);

  // 600 bytes at 1000: 24 finish sector 1, then sector 2 goes directly.
  Board c(64 * 1024);
  auto other = c.open();
  ASSERT_TRUE(other.seek(SeekOrigin::Start, 1000).has_value());
  Bytes six = pattern(600);
  // Only 24 bytes are left up to 1024. Of the remaining 576, the next call takes just the whole
  // sector from 1024 to 1535, and the commands show the filled sector 1 reaching the board before
  // it.
  EXPECT_EQ(*other.write(six), 24u);
  EXPECT_EQ(*other.write(std::span(six).subspan(24)), 512u);
  EXPECT_THAT(c.commands(), testing::ElementsAre(std::make_tuple(int{kOpReadSectors}, 1u, 1),
                                                 std::make_tuple(int{kOpWriteSectors}, 1u, 1),
                                                 std::make_tuple(int{kOpWriteSectors}, 2u, 1)));

  // Moving within a sector keeps the buffer; leaving it writes the change back.
  ASSERT_TRUE(other.write(std::span(six).subspan(536, 10)).has_value());  // 1536..1545, dirty
  auto before = c.commands().size();
  // The write ended at 1546, so going back 5 gives 1541, still in sector 3, and no command is
  // sent. The seek to 0 leaves that sector and costs exactly one write.
  EXPECT_EQ(*other.seek(SeekOrigin::Current, -5), 1541u);
  EXPECT_EQ(c.commands().size(), before);
  EXPECT_EQ(*other.seek(SeekOrigin::Start, 0), 0u);
  EXPECT_EQ(c.commands().size(), before + 1);
  EXPECT_EQ(c.storage.contents()[1536], six[536]);
}

// Reads near the end are cut to what is left and then return 0, whereas a write at the end is an
// error. Seeks outside the area do not fail; they stop at 0 or at the size.
TEST(BoardStorageTest, EndOfAreaAndSeekClamping) {
  const std::uint64_t size = 64 * 1024;
  Board b(size);
  auto storage = b.open();
  Bytes big(65536);
  ASSERT_EQ(*storage.seek(SeekOrigin::Start, size - 512), size - 512);
  EXPECT_EQ(*storage.read(big), 512u);
  EXPECT_EQ(*storage.read(big), 0u);
  auto past = storage.write(big);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text, "Trying to write past end of area");

  EXPECT_EQ(*storage.seek(SeekOrigin::End, 100), size);
  EXPECT_EQ(*storage.seek(SeekOrigin::End, -512), size - 512);
  EXPECT_EQ(*storage.seek(SeekOrigin::Start, size + 10), size);
  EXPECT_EQ(*storage.seek(SeekOrigin::Start, 5), 5u);
  // 5 - 10 would be negative and stops at 0. From there the largest possible offset stops at the
  // size.
  EXPECT_EQ(*storage.seek(SeekOrigin::Current, -10), 0u);
  EXPECT_EQ(*storage.seek(SeekOrigin::Current, INT64_MAX), size);
  EXPECT_EQ(*storage.stream_length(), size);
}

// Each fault must come out with the wording of the layer that noticed it: the device's status as
// an operation error, the transfer itself as a USB error.
TEST(BoardStorageTest, CommandFailuresCarryTheExchangeText) {
  struct Case {
    sim::Fault fault;
    const char* text;
  };
  Case cases[] = {
      {sim::Fault::FailedStatus, "Operation error: Device indicated operation failed"},
      {sim::Fault::Disconnect, "Usb error: device disconnected"},
      {sim::Fault::Residue, "Usb error: transfer moved fewer bytes than asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Board b(4 * kMiB);
    auto storage = b.open();
    b.board->on_command = [&](const CommandBlock& command, std::size_t index) {
      // Index 0 is the probe and indexes 1 and 2 are good writes, so the third 64 KiB piece fails
      // and the position stays at 131072.
      return command.opcode == kOpWriteSectors && index == 3 ? c.fault : sim::Fault::None;
    };
    Bytes block = pattern(kMiB);
    auto written = storage.write_all(block);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, c.text);
    EXPECT_NE(written.error().kind, IoErrorKind::Interrupted);
    // The failed piece is not counted: the position stays where it began.
    EXPECT_EQ(storage.adapter().position(), 2 * 65536u);
  }
  // Through the engine the step is named.
  Board b(4 * kMiB);
  auto storage = b.open();
  b.board->on_command = [](const CommandBlock& command, std::size_t) {
    // Sector 2048 times 512 bytes is 1 MiB, so the range covers the second half of the 2 MiB
    // image.
    bool body = command.address >= 2048 && command.address < 4096;  // the second MiB
    return command.opcode == kOpWriteSectors && body ? sim::Fault::FailedStatus : sim::Fault::None;
  };
  Bytes image = pattern(2 * kMiB);
  BytesSource source(image);
  auto written =
      write_image_to_device(storage, source, {.image_length = image.size()}, nullptr, nullptr);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "write to device: Operation error: Device indicated operation failed");
}

// Covers both ways a cancel takes effect: between two transfers, where the storage itself answers
// "Cancelled", and during a transfer that hangs, where the error comes up from the USB layer with
// other wording.
TEST(BoardStorageTest, CancelStopsWithinOneTransfer) {
  Board b(8 * kMiB);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto storage = b.open(cancel);
  b.board->on_command = [&](const CommandBlock&, std::size_t index) {
    // Index 5 is the fifth write. It still completes, which makes six commands together with the
    // probe.
    if (index == 5) cancel->store(true);  // raised by another party while write_all runs
    return sim::Fault::None;
  };
  Bytes block = pattern(kMiB);
  auto written = storage.write_all(block);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "Cancelled");
  EXPECT_EQ(written.error().kind, IoErrorKind::Cancelled);
  EXPECT_EQ(b.board->commands().size(), 6u);  // the command under way finished; no further one
  // The flag is still raised, so a new read is refused as well.
  EXPECT_FALSE(storage.read(block).has_value());
  EXPECT_TRUE(storage.seek(SeekOrigin::Start, 0).has_value());  // seeks pay no attention

  // A board that stops answering mid-write: raising the flag ends the transfer under way.
  Board hung(8 * kMiB);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto stuck = hung.open(flag);
  std::atomic<bool> hanging{false};
  hung.board->on_command = [&](const CommandBlock&, std::size_t) {
    hanging = true;
    return sim::Fault::Hang;
  };
  // Raised once the transfer hangs: raised earlier, on a busy machine, it stopped the write before
  // its first transfer.
  std::thread raiser([&] {
    while (!hanging) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    flag->store(true);
  });
  auto result = stuck.write_all(block);
  // The thread is joined before the assertions, because a failing ASSERT returns from the test and
  // destroying a joinable thread ends the process.
  raiser.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Usb error: transfer was cancelled");
}

// The hook holds the first write inside the board while this thread tries a seek. The seek has to
// fail at once: release is set after it, so a seek that waited for the write would hang the test.
TEST(BoardStorageTest, SecondCallerWhileAnOperationRunsIsRefused) {
  Board b(8 * kMiB);
  auto storage = b.open();
  std::atomic<bool> inside{false}, release{false};
  b.board->on_command = [&](const CommandBlock&, std::size_t) {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return sim::Fault::None;
  };
  Bytes block = pattern(65536);
  std::thread writer([&] { (void)storage.write(block); });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto refused = storage.adapter().seek(SeekOrigin::Start, 0);
  // The writer is let go and joined before anything is asserted, since the hook and the thread use
  // locals of this test by reference.
  release = true;
  writer.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Invalid transport state");
}

}  // namespace
