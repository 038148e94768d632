// The app:// scheme: the page's files served from the application's assets, and the page's origin.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app_core.hpp"

namespace vexmora::desktop::detail {

// The scheme is registered once per process; requests go to the application that runs now.
std::atomic<AppCore*> g_scheme_app{nullptr};

namespace {

constexpr std::string_view kPageOrigin = "app://localhost";
// Runs once per request and reads g_scheme_app anew each time, so requests follow whichever
// application is set at that moment. With none set, the request ends in the not-found error below.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  AppCore* app = g_scheme_app.load();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  if (app != nullptr && app->context.assets)
    served = serve_asset(*app->context.assets, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because the stream may be read after this function returns. GBytes
  // borrows that memory without copying it, and its free function deletes the string when the last
  // reference goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The default web context is shared by the whole process, so a second application started in it
// must not register the scheme again.
void register_scheme_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "app", serve_app_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  });
}

bool is_local_uri(std::string_view uri) {
  return uri.starts_with(kPageOrigin) &&
         (uri.size() == kPageOrigin.size() || uri[kPageOrigin.size()] == '/');
}

std::string page_uri(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(url);
}

}  // namespace vexmora::desktop::detail
