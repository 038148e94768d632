#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vexmora/base/fd_io.hpp"

// A bare client of 127.0.0.1, so that what a server puts on the wire is seen as it is.
namespace vexmora::test::loopback {

// A connected socket (a 30 s receive limit against a server that never answers), or none.
inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Everything up to the peer's close; what came before an error (the receive limit's too).
inline std::string read_to_close(int fd) {
  std::string out;
  (void)read_to_end(fd, out);
  return out;
}

// The whole answer to `request` on a fresh connection, up to the server's close.
inline std::string ask_once(std::uint16_t port, std::string_view request) {
  UniqueFd fd = connect_loopback(port);
  if (!fd.valid()) return "no connection";
  (void)send_all(fd.get(), request);
  return read_to_close(fd.get());
}

// "HTTP/1.1 200 OK" of an answer.
inline std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace vexmora::test::loopback
