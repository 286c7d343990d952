/*
 * Serves embedded assets to WebKitGTK web views through the app's own URI scheme. app_web_context
 * builds one web context per process, with data and cache folders under the profile directory, and
 * registers serve_request for the scheme. create_web_view attaches each view to that context and
 * loads the window's page through app_page_uri.
 */
#include <cstring>

#include "app/shell/webview.h"

namespace tw::shell {

namespace {

struct SchemeData {
  std::shared_ptr<const EmbeddedAssets> assets;
};

// WebKit calls this for each request on the scheme, passing the SchemeData registered below as
// `data`. A request without a path is looked up as "/".
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = find_asset(*scheme->assets, path != nullptr ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes stay with the asset table for the life of the process.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  // The answer carries the asset's length and MIME type. The local stream reference is dropped
  // once the stream has been handed over.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->body.size()),
                                   asset->mime_type.c_str());
  g_object_unref(stream);
}

}  // namespace

// Maps a window's page name onto the scheme's origin. Both "" and "index.html" give the origin
// root, while "settings.html" gives kAppOrigin + "/settings.html".
std::string app_page_uri(std::string_view url) {
  if (url == "index.html" || url.empty()) return std::string(kAppOrigin) + "/";
  return std::string(kAppOrigin) + "/" + std::string(url);
}

Result<WebKitWebContext*> app_web_context(const WebViewOptions& options) {
  // One context per process: the first call builds it, and later calls return it without reading
  // their options.
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  const std::string data = (options.profile_directory / "data").string();
  const std::string cache = (options.profile_directory / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (manager == nullptr) return make_error("The web view profile could not be created.");
  WebKitWebContext* created = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Static, so the pointer given to WebKit with no destroy function outlives every request; it
  // holds a share of the asset table.
  static SchemeData scheme;
  scheme.assets = options.assets;
  const std::string name(kAppScheme);
  webkit_web_context_register_uri_scheme(created, name.c_str(), serve_request, &scheme, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(created);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  context = created;
  return context;
}

Result<WebKitWebView*> create_web_view(const WebViewOptions& options) {
  auto context = app_web_context(options);
  if (!context) return context.error();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // JavaScript stays on unless the window's options turn it off.
  webkit_settings_set_enable_javascript(settings, !options.window->javascript_disabled);
  webkit_web_view_load_uri(view, app_page_uri(options.window->url).c_str());
  return view;
}

}  // namespace tw::shell
