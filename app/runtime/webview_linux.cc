/*
 * Builds the WebKitGTK view of a shell window. There is one web context per process, which keeps
 * its data and cache under the profile directory and has the asset scheme registered on it. Each
 * view is made on that context, its settings are trimmed for small local pages, the command bridge
 * is installed, and then the window's page is loaded. Only the first successful call of
 * app_web_context, reached through create_web_view, decides the profile for every later view.
 */
#include "app/runtime/webview.h"

#include "app/runtime/assets_gtk.h"
#include "app/runtime/capabilities.h"
#include "app/runtime/ipc_gtk.h"

namespace tw::runtime {

// The context is cached in a function-local static, so later calls return it whatever options they
// pass. A failed creation leaves it null, and the next call tries again.
Result<WebKitWebContext*> app_web_context(const WebViewOptions& options) {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  const std::string data = (options.profile_directory / "data").string();
  const std::string cache = (options.profile_directory / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (manager == nullptr) return make_error("The web view profile could not be created.");
  WebKitWebContext* created = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so the local one is dropped here.
  g_object_unref(manager);
  register_asset_scheme(created, options.assets);
  context = created;
  return context;
}

namespace {

// The window shows a few small local pages: no page or memory caches worth their memory, no
// GPU compositing (a software GL context in the web process costs tens of MiB), no media.
void configure_for_small_pages(WebKitWebView* view) {
  // The cache model belongs to the shared context, not the view, so it holds for every view of the
  // process.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
}

}  // namespace

Result<WebKitWebView*> create_web_view(const WebViewOptions& options) {
  auto context = app_web_context(options);
  if (!context) return context.error();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                            "user-content-manager", content, nullptr));
  // The view took its own reference through the construct property, so the local reference goes.
  g_object_unref(content);
  configure_for_small_pages(view);
  webkit_settings_set_enable_javascript(webkit_web_view_get_settings(view),
                                        !options.window->javascript_disabled);
  // The bridge is installed before the first load is started, so its scripts and handlers are
  // already in the content manager when that page begins.
  install_command_bridge(view, *options.app, *options.window);
  webkit_web_view_load_uri(view, app_page_uri(options.window->url).c_str());
  return view;
}

}  // namespace tw::runtime
