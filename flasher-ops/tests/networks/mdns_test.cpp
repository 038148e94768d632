#include "networks/mdns_internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mdns_peer.hpp"
#include "vexmora/base/bytes.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/root.hpp"

namespace vexmora::devices {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void put_name(Bytes& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out.push_back(0);
}

void put16(Bytes& out, unsigned v) {
  append_be16(out, static_cast<std::uint16_t>(v));
}

struct Record {
  std::string name;
  unsigned type = 1;
  Bytes data = {192, 0, 2, 9};
};

// A response as responders write them: the question echoed, then the three sections.
Bytes response(const std::vector<Record>& answers, const std::vector<Record>& authority = {},
               const std::vector<Record>& additional = {}) {
  Bytes out;
  put16(out, 0);
  put16(out, 0x8400);
  put16(out, 1);
  put16(out, answers.size());
  put16(out, authority.size());
  put16(out, additional.size());
  put_name(out, "drone-07.local");
  put16(out, 1);
  put16(out, 1);
  for (const auto* section : {&answers, &authority, &additional}) {
    for (const auto& r : *section) {
      put_name(out, r.name);
      put16(out, r.type);
      put16(out, 0x8001);  // cache-flush bit and IN
      put16(out, 0);
      put16(out, 120);
      put16(out, r.data.size());
      out.insert(out.end(), r.data.begin(), r.data.end());
    }
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Ipv4Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(ipv4_text(a));
  return out;
}

TEST(MdnsQuery, OneAQuestionWithTheUnicastBitClear) {
  Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  put_name(expected, "drone-07.local");
  put16(expected, 1);
  put16(expected, 1);
  EXPECT_EQ(build_mdns_query("drone-07.local"), expected);

  std::string label63(63, 'a');
  EXPECT_TRUE(build_mdns_query(label63 + ".local"));
  EXPECT_FALSE(build_mdns_query(label63 + "a.local"));
  // 4 labels of 63 bytes encode to 257 bytes.
  EXPECT_FALSE(build_mdns_query(label63 + "." + label63 + "." + label63 + "." + label63));
  EXPECT_TRUE(build_mdns_query(label63 + "." + label63 + "." + label63 + "." + label63.substr(2)));
  EXPECT_FALSE(build_mdns_query("drone..local"));
  EXPECT_FALSE(build_mdns_query(".local"));
}

TEST(MdnsAnswers, ARecordsOfTheNameFromAnswersAndAdditionals) {
  Record aaaa{.name = "drone-07.local", .type = 28, .data = Bytes(16, 0xfe)};
  struct Case {
    const char* what;
    Bytes message;
    std::vector<std::string> found;
  } cases[] = {
      {"answer", response({{.name = "drone-07.local"}}), {"192.0.2.9"}},
      {"additional only",
       response({}, {}, {{.name = "drone-07.local", .data = {10, 0, 0, 7}}}),
       {"10.0.0.7"}},
      {"answer then additional, in order",
       response({{.name = "drone-07.local"}}, {},
                {{.name = "drone-07.local", .data = {10, 0, 0, 7}}}),
       {"192.0.2.9", "10.0.0.7"}},
      {"case ignored", response({{.name = "Drone-07.LOCAL"}}), {"192.0.2.9"}},
      {"another name", response({{.name = "drone-08.local"}}), {}},
      {"AAAA only", response({aaaa}), {}},
      {"authority is not looked at", response({}, {{.name = "drone-07.local"}}), {}},
      {"A record with 5 data bytes",
       response({{.name = "drone-07.local", .data = {1, 2, 3, 4, 5}}}),
       {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(parse_mdns_answers(c.message, "drone-07.local")), c.found) << c.what;

  // A message cut short anywhere decodes to nothing.
  Bytes whole = response({{.name = "drone-07.local"}});
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_TRUE(parse_mdns_answers({whole.data(), n}, "drone-07.local").empty()) << n;

  // A compressed owner name pointing at the question is followed; a pointer loop is refused.
  Bytes compressed = response({});
  compressed[7] = 1;
  for (unsigned b : {0xC0u, 0x0Cu, 0u, 1u, 0u, 1u, 0u, 0u, 0u, 120u, 0u, 4u, 10u, 1u, 1u, 1u})
    compressed.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(texts(parse_mdns_answers(compressed, "drone-07.local")),
            std::vector<std::string>{"10.1.1.1"});
  Bytes loop = compressed;
  std::size_t owner = compressed.size() - 16;  // the answer's owner now points at itself
  loop[owner + 1] = static_cast<std::uint8_t>(owner);
  EXPECT_TRUE(parse_mdns_answers(loop, "drone-07.local").empty());
}

TEST(MdnsInterfaces, LoopbackAndLinkLocalAreLeftOut) {
  std::vector<Ipv4Address> all = {{127, 0, 0, 1},  {192, 168, 1, 5}, {169, 254, 3, 4},
                                  {127, 9, 9, 9},  {10, 0, 0, 2},    {169, 253, 1, 1},
                                  {192, 168, 1, 5}};
  EXPECT_EQ(texts(keep_lan_ipv4(all)),
            (std::vector<std::string>{"192.168.1.5", "10.0.0.2", "169.253.1.1", "192.168.1.5"}));
}

TEST(MdnsLookup, OnlyLoopbackAndLinkLocalSendsNothing) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  ASSERT_EQ(test::net::run("ip link add d0 type veth peer name d1"), 0);
  ASSERT_EQ(test::net::run("ip addr add 169.254.7.7/16 dev d0"), 0);
  ASSERT_EQ(test::net::run("ip link set d0 up"), 0);
  ASSERT_EQ(test::net::run("ip link set d1 up"), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mdns_lookup("drone-07.local").empty());
  // No interface was asked, so nothing waited for the receive window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMdnsReceiveWindow);
}

// Our own responder on a veth interface: joined to the group there, it sees the query through
// multicast loop-back and answers by unicast with whatever the test scripts.
class ScriptedResponder {
 public:
  ScriptedResponder(std::vector<std::pair<std::chrono::milliseconds, Bytes>> replies)
      : replies_(std::move(replies)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    join.imr_interface.s_addr = inet_addr("198.51.100.1");
    ok_ = ok_ && ::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      query_.assign(buffer, buffer + n);
      for (const auto& [delay, bytes] : replies_) {
        std::this_thread::sleep_for(delay);
        ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~ScriptedResponder() { thread_.join(); }
  bool ok() const { return ok_; }
  const Bytes& query() { return query_; }

 private:
  std::vector<std::pair<std::chrono::milliseconds, Bytes>> replies_;
  UniqueFd fd_;
  bool ok_ = false;
  Bytes query_;
  std::thread thread_;
};

bool dummy_network() {
  return test::net::enter_own_netns() &&
         test::net::run("ip link add d0 type veth peer name d1") == 0 &&
         test::net::run("ip addr add 198.51.100.1/24 dev d0") == 0 &&
         test::net::run("ip link set d0 up") == 0 && test::net::run("ip link set d1 up") == 0;
}

TEST(MdnsLookup, OnlyTheFirstDatagramWithinTheWindowCounts) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(dummy_network());
  auto query = build_mdns_query("drone-07.local");
  Bytes other = response({{.name = "drone-08.local"}});
  Bytes right = response({{.name = "drone-07.local"}});
  {
    // The first reply names another host; the right one after it is not read.
    ScriptedResponder responder({{0ms, other}, {50ms, right}});
    ASSERT_TRUE(responder.ok());
    EXPECT_TRUE(mdns_query_on_interface(*query, "drone-07.local", {198, 51, 100, 1}).empty());
    EXPECT_EQ(responder.query(), *query);
  }
  {
    ScriptedResponder responder({{2000ms, right}});
    EXPECT_TRUE(mdns_lookup("drone-07.local").empty());
  }
  {
    ScriptedResponder responder({{200ms, right}});
    EXPECT_EQ(texts(mdns_lookup("drone-07.local")), std::vector<std::string>{"192.0.2.9"});
    EXPECT_EQ(responder.query(), *query);
  }
}

TEST(MdnsLookup, AvahiAnswersOnEveryAddressOfTheNetwork) {
  VEXMORA_NEEDS_ROOT("a network namespace of its own");
  ASSERT_TRUE(test::net::enter_own_netns());
  test::net::AvahiPeer avahi("192.0.2.77 drone-07.local\n");
  ASSERT_TRUE(avahi.started());
  // avahi answers once it has probed and announced its names.
  std::vector<std::string> found;
  for (int i = 0; i < 40 && found.empty(); ++i) {
    found = texts(mdns_lookup("Drone-07.local"));
    if (found.empty()) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(found, std::vector<std::string>{"192.0.2.77"}) << avahi.log();
  EXPECT_EQ(texts(mdns_lookup("vexmora-peer.local")), std::vector<std::string>{"192.0.2.2"});
  EXPECT_TRUE(mdns_lookup("nobody-here.local").empty());

  // A second address on the same network gets the answer too, in adapter order.
  ASSERT_EQ(test::net::run("ip addr add 192.0.2.3/24 dev vA"), 0);
  EXPECT_EQ(texts(mdns_lookup("drone-07.local")),
            (std::vector<std::string>{"192.0.2.77", "192.0.2.77"}));
}

}  // namespace
}  // namespace vexmora::devices
