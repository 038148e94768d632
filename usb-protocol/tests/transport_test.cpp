/*
 * Runs the transport against the simulated board, apart from the first test, which only walks
 * descriptor bytes. Opening a listed record finds an interface with a bulk pair and gives a
 * transport, and write_lba, read_lba, read_flash_info and reset_device each carry one whole
 * command over it. To provoke an error a test sets on_command on the board, or wraps the device,
 * before it sends the command, and then checks the error or the count that comes back.
 */
#include "vexmora/usb-protocol/transport.hpp"

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "simulated_board.hpp"
#include "vexmora/base/bytes.hpp"

using namespace vexmora::usb;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes interface_descriptor(std::uint8_t number, std::uint8_t alternate = 0) {
  // The endpoint count is fixed at 2 whatever follows. One case below has three endpoints and
  // still finds the third, so the walk goes by the descriptors and not by this number.
  return {9, 4, number, alternate, 2, 0xFF, 0, 0, 0};
}
Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t packet = 512) {
  // Bit 0x80 of the address marks an IN endpoint. Attributes 2 mean bulk and 3 interrupt.
  Bytes out = {7, 5, address, attributes, 0, 0, 0};
  vexmora::store_le16(&out[4], packet);
  return out;
}
Bytes configuration(std::initializer_list<Bytes> parts) {
  Bytes out = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  // The total length is filled in last, and only its low byte, so a configuration built here has
  // to stay below 256 bytes. An interface with two endpoints gives 9 + 9 + 7 + 7 = 32.
  out[2] = static_cast<std::uint8_t>(out.size());
  return out;
}

TEST(FindBulkInterfaceTest, DescriptorWalk) {
  struct Case {
    const char* name;
    std::vector<Bytes> configs;
    std::optional<BulkInterface> expected;
  };
  // The first row expects 64, the packet size of the IN endpoint, although its OUT endpoint has
  // 512. In the second-configuration row IN comes before OUT, so their order must not matter. The
  // last row ends 3 bytes into a descriptor that claims 9, and the walk must stop there.
  Case cases[] = {
      {"interrupt-only first interface is passed over",
       {configuration({interface_descriptor(0), endpoint(0x02, 3), endpoint(0x83, 3),
                       interface_descriptor(1), endpoint(0x01, 2), endpoint(0x81, 2, 64)})},
       BulkInterface{1, 0x01, 0x81, 64}},
      {"first of two bulk OUT endpoints",
       {configuration(
           {interface_descriptor(0), endpoint(0x04, 2), endpoint(0x05, 2), endpoint(0x86, 2)})},
       BulkInterface{0, 0x04, 0x86, 512}},
      {"endpoints of another interface do not combine",
       {configuration({interface_descriptor(0), endpoint(0x01, 2), interface_descriptor(1),
                       endpoint(0x81, 2)})},
       std::nullopt},
      {"alternate setting counts",
       {configuration({interface_descriptor(2, 0), interface_descriptor(2, 1), endpoint(0x01, 2),
                       endpoint(0x82, 2)})},
       BulkInterface{2, 0x01, 0x82, 512}},
      {"a short interface descriptor is skipped with its endpoints",
       {configuration({Bytes{8, 4, 0, 0, 2, 0, 0, 0}, endpoint(0x01, 2), endpoint(0x81, 2)})},
       std::nullopt},
      {"second configuration",
       {configuration({interface_descriptor(0)}),
        configuration({interface_descriptor(3), endpoint(0x81, 2), endpoint(0x01, 2)})},
       BulkInterface{3, 0x01, 0x81, 512}},
      {"truncated descriptor set", {Bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_bulk_interface(c.configs), c.expected);
  }
}

// A board already in loader mode, with its storage. The file is declared first, so it exists
// before the board opens it. The default of 64 KiB makes 128 sectors.
struct LoaderBoard {
  explicit LoaderBoard(std::size_t bytes = 64 * 1024) : storage(bytes) {
    board = bus.add_board({.storage = storage.path(), .mode = sim::Mode::Loader});
  }
  UsbFlashTransport open() {
    auto list = bus.list_devices();
    auto t = open_usb_flash_transport(bus, list->at(0));
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  sim::TempFile storage;
  sim::SimulatedBus bus;
  std::shared_ptr<sim::SimulatedBoard> board;
};

TEST(TransportTest, SectorsRoundTripThroughTheBoard) {
  LoaderBoard b;
  auto t = b.open();
  EXPECT_EQ(static_cast<sim::SimulatedDevice*>(t.device.get())->claimed(), 0);
  auto info = read_flash_info(t);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sector_count(), 128u);

  Bytes data(2048);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  auto wrote = write_lba(t, 3, data);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, 2048u);
  Bytes back(2048);
  auto read = read_lba(t, 3, back);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(back, data);
  Bytes file = b.storage.contents();
  // Looks at the file itself, at 3 * 512 = 1536. A wrong address used by both write and read would
  // still pass the comparison above.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 3 * 512));

  // Comes last, since the restart makes this transport's device handle stale.
  ASSERT_TRUE(reset_device(t, kResetRestart).has_value());
  EXPECT_EQ(b.board->mode(), sim::Mode::Running);
}

TEST(TransportTest, OpenErrors) {
  sim::SimulatedBus bus;
  // An interface without endpoints has no bulk pair, so opening ends with NotFound.
  auto board = bus.add_board({.configurations = {configuration({interface_descriptor(0)})}});
  auto record = bus.list_devices()->at(0);
  auto opened = open_usb_flash_transport(bus, record);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().debug(), "NotFound");

  // The record was listed in generation 0 and unplugging moves the board to 1, so the same record
  // no longer opens.
  board->unplug();
  opened = open_usb_flash_transport(bus, record);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().debug(), "UsbError(NoDevice)");
}

TEST(TransportTest, BoardFaultsBecomeExchangeErrors) {
  struct Case {
    sim::Fault fault;
    const char* text;
  };
  // The first three faults are found while the status is parsed and become operation errors; the
  // last two break a transfer and become Usb errors. The 88 is the 'X' that replaces the 'C' or
  // 'S' at the end of a signature.
  Case cases[] = {
      {sim::Fault::FailedStatus, "Operation error: Device indicated operation failed"},
      {sim::Fault::BadTag, "Operation error: Tag mismatch between command and status"},
      {sim::Fault::BadSignature,
       "Operation error: Incorrect status Signature receveived: [85, 83, 66, 88]"},
      {sim::Fault::Stall, "Usb error: endpoint stalled"},
      {sim::Fault::Disconnect, "Usb error: device disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new board for each case, because a disconnected one does not come back.
    LoaderBoard b;
    b.board->on_command = [&](const CommandBlock&, std::size_t) { return c.fault; };
    auto t = b.open();
    Bytes data(512, 1);
    auto wrote = write_lba(t, 0, data);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().text(), c.text);
  }
}

TEST(TransportTest, ResidueShortensTheCount) {
  LoaderBoard b;
  b.board->on_command = [](const CommandBlock&, std::size_t) { return sim::Fault::Residue; };
  auto t = b.open();
  Bytes data(4096);
  auto wrote = write_lba(t, 0, data);
  ASSERT_TRUE(wrote.has_value());
  // 4096 bytes sent less the 512 reported as not transferred. The command still counts as a
  // success, so callers have to look at the number.
  EXPECT_EQ(*wrote, 3584u);
}

TEST(TransportTest, HungBoardEndsAtTheTimeLimitOrAtCancel) {
  LoaderBoard b;
  b.board->on_command = [](const CommandBlock&, std::size_t) { return sim::Fault::Hang; };
  auto t = b.open();
  t.bulk_timeout = 50ms;
  Bytes data(512);
  auto wrote = write_lba(t, 0, data);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().debug(), "UsbError(TimedOut)");

  std::atomic<bool> cancel{false};
  t.cancel = &cancel;
  // Long enough that only the cancel can end the transfer in good time. The same transport can be
  // used again, because a hung command leaves the board waiting for a new one.
  t.bulk_timeout = 60s;
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    cancel = true;
  });
  wrote = write_lba(t, 0, data);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  raiser.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().debug(), "UsbError(Cancelled)");

  // The probe's limit covers the whole command.
  cancel = false;
  // bulk_timeout is still 60 seconds, so a quick end shows that the limit passed in is the one
  // used.
  auto info = read_flash_info(t, 30ms);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().transfer()->kind, TransferError::Kind::TimedOut);
}

// A device that moves one byte less than asked.
class ShortDevice final : public UsbDevice {
 public:
  explicit ShortDevice(std::unique_ptr<UsbDevice> inner, bool short_out)
      : inner_(std::move(inner)), short_out_(short_out) {}
  std::expected<void, UsbHostError> claim_interface(std::uint8_t n) override {
    return inner_->claim_interface(n);
  }
  std::expected<std::size_t, TransferError> bulk_out(std::uint8_t ep,
                                                     std::span<const std::uint8_t> data,
                                                     std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>* cancel) override {
    // The inner device moves everything, so the board goes on to its next phase. Only the count
    // given back to the host is one too low.
    auto r = inner_->bulk_out(ep, data, timeout, cancel);
    // The 31-byte command block passes unchanged, so only the data stage looks short.
    if (r && short_out_ && data.size() > 31) return *r - 1;
    return r;
  }
  std::expected<std::size_t, TransferError> bulk_in(std::uint8_t ep, std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel) override {
    auto r = inner_->bulk_in(ep, buffer, timeout, cancel);
    // The 13-byte status passes unchanged, so the shortage falls on the sector data.
    if (r && !short_out_ && *r > 13) return *r - 1;
    return r;
  }
  std::expected<std::size_t, TransferError> control_out(std::uint8_t a, std::uint8_t b,
                                                        std::uint16_t c, std::uint16_t d,
                                                        std::span<const std::uint8_t> data,
                                                        std::chrono::milliseconds t) override {
    return inner_->control_out(a, b, c, d, data, t);
  }

 private:
  std::unique_ptr<UsbDevice> inner_;
  bool short_out_;
};

TEST(TransportTest, ShortBulkTransfersFailInsteadOfCountingAsComplete) {
  for (bool short_out : {true, false}) {
    SCOPED_TRACE(short_out ? "out" : "in");
    LoaderBoard b;
    auto t = b.open();
    // The wrapper takes over the opened device and then stands in its place, with the interface
    // already claimed.
    t.device = std::make_unique<ShortDevice>(std::move(t.device), short_out);
    Bytes data(1024, 7);
    auto moved = short_out ? write_lba(t, 0, data) : read_lba(t, 0, data);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text(), "Usb error: transfer moved fewer bytes than asked");
  }
}

// A board that answers with only "USBS" must not pass for one that finished the command: the
// rest of the status block would be read from the command block still in the buffer.
TEST(TransportTest, ShortStatusBlockFailsEveryCommand) {
  using Command = std::function<std::optional<std::string>(UsbFlashTransport&)>;
  // Generic because the commands return different result types. Success gives an empty optional,
  // which cannot equal the expected text, so a command that wrongly succeeds fails the test.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().text();
  };
  const std::pair<const char*, Command> commands[] = {
      {"reset", [&](UsbFlashTransport& t) { return error_of(reset_device(t, 0)); }},
      {"flash info", [&](UsbFlashTransport& t) { return error_of(read_flash_info(t)); }},
      {"write",
       [&](UsbFlashTransport& t) {
         Bytes data(512, 1);
         return error_of(write_lba(t, 0, data));
       }},
      {"read",
       [&](UsbFlashTransport& t) {
         Bytes data(512);
         return error_of(read_lba(t, 0, data));
       }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    LoaderBoard b;
    b.board->on_command = [](const CommandBlock&, std::size_t) { return sim::Fault::ShortStatus; };
    auto t = b.open();
    // The board sends 4 of the 13 status bytes. The length has to be checked before the contents,
    // or the error would be about the signature or a later field.
    EXPECT_EQ(command(t), "Usb error: transfer moved fewer bytes than asked");
    // Matters most for the reset row: the simulated board skips the restart when a fault is set,
    // so reporting success there would be wrong.
    EXPECT_EQ(b.board->mode(), sim::Mode::Loader) << "the board did not restart";
  }
}

}  // namespace
