#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/fake_table.hpp"

// First byte: the command (and whether the payload comes as bytes); the rest: the payload.
// Every accepted request is answered exactly once, either by its handler or with an
// argument error of the dispatcher's form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexmora;
  static const auto table = app::command_table();
  if (size == 0) return 0;
  const auto& command = table[(data[0] & 0x7f) % table.size()];
  bool bytes = data[0] & 0x80;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);

  auto handlers = std::make_shared<test::fake_table::FakeTable>();
  handlers->inline_tasks = true;
  int answers = 0;
  std::string reply;
  desktop::Request request{
      .command = std::string(command.name),
      .payload = {.is_bytes = bytes, .data = payload},
      .responder = desktop::Responder([&](std::string r) {
        ++answers;
        reply = std::move(r);
      }),
  };
  if (!test::fake_table::dispatch(handlers, request)) std::abort();
  if (answers != 1) std::abort();
  bool handled = !handlers->calls().empty() || command.name == "list_boards" ||
                 command.name == "allow_wifi_names";
  if (reply.starts_with("0")) {
    if (handled || !reply.starts_with("0\"invalid args `")) std::abort();
  } else if (!reply.starts_with("1") || !handled) {
    std::abort();
  }
  return 0;
}
