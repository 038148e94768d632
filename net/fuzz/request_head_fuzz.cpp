/*
 * Feeds arbitrary bytes to the request head parser and aborts when the outcome breaks its
 * contract, which libFuzzer records as a crash. A refusal must be a 400 with a text. An accepted
 * head must have consistent parts, and must parse to the same method, target and fields after
 * being written back in wire form.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vexmora/net/http_server.hpp"

namespace http = vexmora::http;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "request_head_fuzz: %s\n", what);
  std::abort();
}

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The head as the parser saw it, written back in the wire form.
std::string written(const http::ServerRequest& request) {
  std::string head =
      request.method + " " + request.target + (request.http10 ? " HTTP/1.0" : " HTTP/1.1");
  for (const auto& [name, value] : request.headers) head += "\r\n" + name + ": " + value;
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto parsed = http::parse_request_head(head);
  if (!parsed) {
    if (parsed.error().status != 400 || parsed.error().text.empty()) broken("refusal not a 400");
    return 0;
  }
  const auto& request = *parsed;
  if (request.method.empty() || request.target.empty() || request.target.front() != '/')
    broken("request line not checked");
  std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
  // A bare '?' at the end leaves the query empty, so "/a?" is rebuilt as "/a"; the second
  // comparison admits just that difference.
  if (target != request.target && request.target != request.path + "?") broken("target split");
  std::size_t hosts = 0, lengths = 0;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || holds_line_break(name) || holds_line_break(value))
      broken("a field carries a line break");
    // Each field is looked up in a list of its own, so the sums count repeats; a lookup in the
    // whole list would find only the first.
    hosts += http::field({{name, value}}, "host").has_value();
    lengths += http::field({{name, value}}, "content-length").has_value();
  }
  if (hosts > 1 || lengths > 1) broken("a repeated Host or Content-Length passed");
  // What was read is read again the same way.
  auto again = http::parse_request_head(written(request));
  if (!again || again->headers != request.headers || again->target != request.target ||
      again->method != request.method)
    broken("head round trip");
  (void)http::decode_query(request.query);
  return 0;
}
