/*
 * Serves the embedded assets to WebKitGTK through the application's own URI scheme.
 * register_asset_scheme gives WebKit a heap SchemeAssets, which keeps the shared table alive until
 * WebKit calls the destroy function. serve_request then answers each request with serve_asset and
 * refuses any URI outside the shell's origin.
 */
#include <string>

#include "app/runtime/assets_gtk.h"
#include "app/runtime/capabilities.h"
#include "app/runtime/webview.h"

namespace tw::runtime {

namespace {

struct SchemeAssets {
  std::shared_ptr<const EmbeddedAssets> assets;
};

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string request_path = path != nullptr ? path : "/";
  if (uri == nullptr || !is_shell_page(uri)) {
    fail_request(request, "asset not found: " + request_path);
    return;
  }
  auto served = serve_asset(*scheme->assets, request_path);
  if (!served) {
    fail_request(request, served.error().message);
    return;
  }
  // The stream owns the decompressed bytes until WebKit has read them.
  auto* body = new std::string(std::move(served->body));
  // The free function deletes the string when the last reference to the bytes goes. The memory
  // stream holds its own reference, so dropping ours after reading the length keeps the body alive
  // while WebKit reads it.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer owned) { delete static_cast<std::string*>(owned); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  // The same type goes both into the response's content type and into an explicit Content-Type
  // header.
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The page's own requests (fetch) see the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context,
                           std::shared_ptr<const EmbeddedAssets> assets) {
  // Deleted only by the destroy function passed below, together with its reference to the table.
  auto* data = new SchemeAssets{std::move(assets)};
  const std::string name(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, name.c_str(), serve_request, data,
      +[](gpointer owned) { delete static_cast<SchemeAssets*>(owned); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both registrations use the same name as the handler registration above.
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace tw::runtime
