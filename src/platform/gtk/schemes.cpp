// The URI schemes: the embedded front end and the images folder.
#include <iterator>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/schemes.h"
#include "platform/image_scope.h"

namespace platform::gtk {

namespace {

// The path of a "scheme://host/path?query" address, still percent-encoded.
std::string_view uri_path(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return "/";
  auto slash = uri.find('/', start + 3);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = uri.substr(slash);
  // With neither mark present the search gives npos and the whole path stays. The result points
  // into `uri`, whose text must outlive it.
  return path.substr(0, path.find_first_of("?#"));
}

// Finishes the request with one complete response. The allowed origin is the front end's, because
// its pages reach the image scheme across origins.
void respond(WebKitURISchemeRequest* request, int status, std::string_view mime,
             std::vector<std::uint8_t> body) {
  // The bytes are copied here: WebKit may read the stream after `body` is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; the request, the response and the stream keep what they
  // still need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
}

} // namespace

// Must run before the first page loads, since that page's address uses the app scheme. The
// handlers hold a bare `this`, so the Desktop has to outlive their use.
void Desktop::register_schemes() {
  webkit_web_context_register_uri_scheme(
      web_context_, app_scheme,
      [](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<Desktop*>(self)->serve_assets(r);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, image_scheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Desktop*>(self)->serve_image(r); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {app_scheme, image_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

void Desktop::serve_assets(WebKitURISchemeRequest* request) {
  auto found = context_.assets->lookup(uri_path(webkit_uri_scheme_request_get_uri(request)));
  if (!found) {
    respond_text(request, 404, found.error());
    return;
  }
  // The type follows the key that was found, not the address that was asked for.
  respond(request, 200, config::mime_type(found->key), std::move(found->bytes));
}

// The path is decoded before it is resolved against the data folder, so the check sees the same
// name that is then opened.
void Desktop::serve_image(WebKitURISchemeRequest* request) {
  std::string path = config::decode_path(uri_path(webkit_uri_scheme_request_get_uri(request)));
  auto file = resolve_image_path(app_.data_dir, path);
  if (!file) {
    // The status hangs on the wording of the resolver's error: if that prefix changes, a missing
    // file answers 403 instead of 404.
    respond_text(request, file.error().starts_with("File not found") ? 404 : 403, file.error());
    return;
  }
  auto read = bounded::read(*file, {.cap = bounded::kImage});
  if (!read) {
    respond_text(request, 500, fmt::format("Could not read {}", path));
    return;
  }
  std::vector<std::uint8_t> bytes(read->begin(), read->end());
  respond(request, 200, config::mime_type(file->string()), std::move(bytes));
}

} // namespace platform::gtk
