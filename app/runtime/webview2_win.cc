/*
 * Hosts one shell window's WebView2 view, serves the embedded front end on the shell's origin and
 * connects the page to the command bridge. WebView2Page starts the environment asynchronously.
 * When it arrives, it asks for a controller. When the controller arrives, configure applies
 * settings, bounds, visibility, document scripts, event subscriptions and the resource filter,
 * then navigates. Every callback holds only a weak_ptr and does nothing once the page is gone,
 * detached or failed. Either fail or detach ends in release_view, which closes the outbox, removes
 * each subscription and closes the controller; fail also puts a static notice in the window.
 * PageHandle is what the shell owns, and its destructor always detaches the page.
 */
#include "app/runtime/webview2_win.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/runtime/capabilities.h"
#include "app/runtime/com_ptr_win.h"
#include "app/runtime/components.h"
#include "app/runtime/invoke.h"
#include "app/runtime/ipc.h"
#include "app/runtime/plugins.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

namespace {

// Gap on every side of the failure notice. A 640×480 client area gives a notice at (24, 24) sized
// 592×432. A client area narrower or shorter than 48 pixels clamps that side to zero.
constexpr int kNoticeMargin = 24;

// Win32-facility codes read as the system's message text. Any other code becomes hex, so E_FAIL
// gives "error 0x80004005".
std::string hresult_text(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return os_error_text(HRESULT_CODE(hr));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string("error ") + code;
}

// A conversion failure becomes the empty string rather than an error, so the callers below just
// see a text that matches nothing.
std::string utf8(const std::wstring& text) {
  return to_utf8(text).value_or("");
}

// The path of a request for the shell's origin: what follows the origin, without query or
// fragment.
std::string request_path(std::string_view uri) {
  std::string_view rest = uri.substr(shell_origin().size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

// Shared ownership lets the asynchronous WebView2 callbacks hold weak references that expire with
// the page instead of keeping it alive.
class WebView2Page final : public WindowContent, public std::enable_shared_from_this<WebView2Page> {
 public:
  WebView2Page(HWND window, App& app, const WindowConfig& config, WebView2Start start)
      : window_(window),
        app_(app),
        config_(config),
        start_(std::move(start)),
        visible_(IsWindowVisible(window) != FALSE && !IsIconic(window)) {
    // The bridge endpoint names this one view, and its window and webview labels are both the
    // window record's label.
    endpoint_.app = &app;
    endpoint_.window_label = config.label;
    endpoint_.webview_label = config.label;
  }

  // Must run only after the object is owned by a shared_ptr, since weak_from_this is empty before
  // that. The outbox's first function queues work onto the app's main thread. Its second runs an
  // answer script in the view, and is dropped once the page or its view is gone.
  void begin() {
    std::weak_ptr<WebView2Page> weak = weak_from_this();
    endpoint_.outbox = std::make_shared<Outbox>(
        [&app = app_](std::function<void()> task) {
          app.run_on_main_thread([task = std::move(task)](App&) { task(); });
        },
        [weak](const std::string& script) {
          auto self = weak.lock();
          if (!self || !self->webview_) return;
          self->webview_->ExecuteScript(to_wide(script).c_str(), nullptr);
        });
    // A start with no loader reports the loader's own error and shows the notice without ever
    // touching the runtime.
    if (start_.create_environment == nullptr) {
      fail(start_.missing.message);
      return;
    }
    auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [weak](HRESULT hr, ICoreWebView2Environment* environment) {
          if (auto self = weak.lock()) self->environment_ready(hr, environment);
          return S_OK;
        });
    // No browser folder or environment options are passed, so the runtime keeps its defaults; only
    // the profile location comes from the start record.
    const HRESULT hr =
        start_.create_environment(nullptr, start_.user_data_folder.c_str(), nullptr, done.get());
    // A synchronous failure fails at once; an asynchronous one reaches environment_ready with a
    // failing HRESULT instead.
    if (FAILED(hr)) fail("the WebView2 runtime could not be started: " + hresult_text(hr));
  }

  void resize(int width, int height) override {
    // Kept even before the controller exists, so configure can apply the latest size; the test
    // sizes to 500×400 first and sees that rectangle once the view comes up.
    bounds_ = RECT{0, 0, width, height};
    if (controller_) controller_->put_Bounds(bounds_);
    place_notice();
  }

  void focus_changed(bool focused) override {
    // Losing focus needs nothing from the view; only gaining it moves keyboard focus into the
    // page.
    if (focused && controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  // A view that is not visible lets its page's timers rest and tells the page it is hidden.
  void visibility_changed(bool visible) override {
    // Repeated reports of the same state are dropped, so the controller sees each real change
    // once. For example, hiding an already minimised window changes nothing.
    if (visible == visible_) return;
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible);
  }

  void detach() override {
    // Set before releasing so that any late environment or controller answer is ignored or closed
    // rather than used.
    detached_ = true;
    release_view();
  }

 private:
  void environment_ready(HRESULT hr, ICoreWebView2Environment* environment) {
    // A late answer after detach or failure is dropped, and the environment it carries is never
    // kept.
    if (detached_ || failed_) return;
    if (FAILED(hr) || environment == nullptr) {
      // A success code with no environment is still a failure, reported as E_FAIL.
      fail("the WebView2 runtime could not be started: " + hresult_text(FAILED(hr) ? hr : E_FAIL));
      return;
    }
    environment_ = ComPtr<ICoreWebView2Environment>(environment);
    std::weak_ptr<WebView2Page> weak = weak_from_this();
    auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [weak](HRESULT result, ICoreWebView2Controller* controller) {
          auto self = weak.lock();
          // A controller that arrives after detach or failure is owned by no one, so it is closed
          // here instead of being stored.
          if (self && !self->detached_ && !self->failed_) {
            self->controller_ready(result, controller);
          } else if (SUCCEEDED(result) && controller != nullptr) {
            controller->Close();  // the window went meanwhile
          }
          return S_OK;
        });
    // The controller is parented to the shell window, the one the view draws into.
    hr = environment_->CreateCoreWebView2Controller(window_, done.get());
    if (FAILED(hr)) fail("the WebView2 view could not be created: " + hresult_text(hr));
  }

  void controller_ready(HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || controller == nullptr) {
      fail("the WebView2 view could not be created: " + hresult_text(FAILED(hr) ? hr : E_FAIL));
      return;
    }
    controller_ = ComPtr<ICoreWebView2Controller>(controller);
    // Without its ICoreWebView2 the controller is useless, so this counts as a failed creation;
    // fail then closes the controller just stored.
    if (HRESULT got = controller_->get_CoreWebView2(webview_.put()); FAILED(got) || !webview_) {
      fail("the WebView2 view could not be created: " + hresult_text(FAILED(got) ? got : E_FAIL));
      return;
    }
    if (HRESULT set = configure(); FAILED(set)) {
      fail("the WebView2 view could not be set up: " + hresult_text(set));
    }
  }

  // The window record's settings; the profile (local storage included) lives in the user data
  // folder, and the environment keeps its defaults (no extensions, no extra arguments).
  HRESULT configure_settings() {
    // Each setting comes from the window record, except developer tools, which come from the app's
    // configuration.
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT hr = webview_->get_Settings(settings.put());
    if (FAILED(hr) || !settings) return FAILED(hr) ? hr : E_NOINTERFACE;
    const bool devtools = app_.context().config.developer_tools;
    // All six put calls run left to right while the list is built, before any result is checked;
    // the first failing HRESULT is then returned.
    for (HRESULT set :
         {settings->put_IsScriptEnabled(!config_.javascript_disabled),
          settings->put_IsWebMessageEnabled(TRUE), settings->put_AreDevToolsEnabled(devtools),
          settings->put_IsZoomControlEnabled(config_.zoom_hotkeys_enabled),
          settings->put_AreDefaultContextMenusEnabled(TRUE),
          settings->put_AreHostObjectsAllowed(FALSE)}) {
      if (FAILED(set)) return set;
    }
    // The Settings4 and Controller4 interfaces are optional. When the runtime does not offer one,
    // that setting is skipped rather than failed.
    if (auto autofill = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      if (HRESULT set = autofill->put_IsGeneralAutofillEnabled(config_.general_autofill_enabled);
          FAILED(set)) {
        return set;
      }
    }
    if (auto drop = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
      if (HRESULT set = drop->put_AllowExternalDrop(config_.drag_drop_enabled); FAILED(set)) {
        return set;
      }
    }
    return S_OK;
  }

  // Wraps a member function as a WebView2 event handler. Events that arrive after release, or with
  // no args, are answered S_OK and ignored. Each successful registration stores a closure that
  // removes it by its token, which release_view later runs against the view.
  template <class Handler, class Add, class Remove, class Args>
  HRESULT subscribe(const IID& iid, Add add, Remove remove, HRESULT (WebView2Page::*on)(Args*)) {
    std::weak_ptr<WebView2Page> weak = weak_from_this();
    auto handler = make_handler<Handler>(iid, [weak, on](ICoreWebView2*, Args* args) {
      auto self = weak.lock();
      if (!self || !self->webview_ || args == nullptr) return S_OK;
      return ((*self).*on)(args);
    });
    EventRegistrationToken token{};
    const HRESULT hr = ((*webview_).*add)(handler.get(), &token);
    if (SUCCEEDED(hr)) {
      subscriptions_.push_back([remove, token](ICoreWebView2& view) { (view.*remove)(token); });
    }
    return hr;
  }

  // The order matters. The bounds and visibility are set before the page loads. The document
  // scripts are added before Navigate, so they run in the first document. The resource filter is
  // also added before Navigate, so the very first request is served from the embedded assets. Any
  // failing step stops here and fails the page.
  HRESULT configure() {
    TW_HR(configure_settings());
    TW_HR(controller_->put_Bounds(bounds_));
    // A view starts visible; the window may not be.
    if (!visible_) controller_->put_IsVisible(FALSE);
    // The bridge script goes first so that window.webkit exists before the other two scripts and
    // any page script. Each is wrapped by shell_page_script, which limits it to the top frame of
    // shell pages.
    const std::string scripts[] = {
        shell_page_script(std::string(kShellFlagScript) + "\n" +
                          webview2_message_handlers_script()),
        shell_page_script(opener_link_click_script()),
        shell_page_script(drag_region_script()),
    };
    for (const std::string& script : scripts) {
      TW_HR(webview_->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), nullptr));
    }
    TW_HR((subscribe<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_ICoreWebView2WebMessageReceivedEventHandler, &ICoreWebView2::add_WebMessageReceived,
        &ICoreWebView2::remove_WebMessageReceived, &WebView2Page::on_message)));
    TW_HR((subscribe<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler, &ICoreWebView2::add_NavigationStarting,
        &ICoreWebView2::remove_NavigationStarting, &WebView2Page::on_navigation)));
    TW_HR((subscribe<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler, &ICoreWebView2::add_NewWindowRequested,
        &ICoreWebView2::remove_NewWindowRequested, &WebView2Page::on_new_window)));
    TW_HR((subscribe<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler, &ICoreWebView2::add_WebResourceRequested,
        &ICoreWebView2::remove_WebResourceRequested, &WebView2Page::on_resource)));
    TW_HR((subscribe<ICoreWebView2ContentLoadingEventHandler>(
        IID_ICoreWebView2ContentLoadingEventHandler, &ICoreWebView2::add_ContentLoading,
        &ICoreWebView2::remove_ContentLoading, &WebView2Page::on_content_loading)));
    TW_HR((subscribe<ICoreWebView2ProcessFailedEventHandler>(
        IID_ICoreWebView2ProcessFailedEventHandler, &ICoreWebView2::add_ProcessFailed,
        &ICoreWebView2::remove_ProcessFailed, &WebView2Page::on_process_failed)));
    const std::wstring filter = to_wide(std::string(shell_origin()) + "/*");
    TW_HR(webview_->AddWebResourceRequestedFilter(filter.c_str(),
                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
    return webview_->Navigate(to_wide(app_page_uri(config_.url)).c_str());
  }

  // If the view's current address cannot be read, this answers false, so nothing is handed over
  // while in doubt.
  bool showing_shell_page() const {
    LPWSTR source = nullptr;
    if (FAILED(webview_->get_Source(&source))) return false;
    return is_shell_page(utf8(take_co_text(source)));
  }

  // Only the top document of a shell page reaches this handler (frames post elsewhere).
  HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    // Messages whose source cannot be read, or is not a shell page, are dropped without any
    // answer.
    if (FAILED(args->get_Source(&source)) || !is_shell_page(utf8(take_co_text(source)))) {
      return S_OK;
    }
    LPWSTR raw = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&raw))) return S_OK;
    // Parsing does not throw; malformed JSON yields a discarded value, which fails the object
    // check below.
    const auto envelope = nlohmann::json::parse(utf8(take_co_text(raw)), nullptr, false);
    if (!envelope.is_object()) return S_OK;
    const auto handler = envelope.find("handler");
    const auto text = envelope.find("message");
    if (handler == envelope.end() || text == envelope.end() || !text->is_string()) return S_OK;
    std::optional<BridgeMessage> message;
    // The envelope's handler name picks the parser. The page handler carries calls that get
    // answers, and the shell handler carries fire-and-forget calls such as the opener's link
    // clicks. Any other name leaves message empty.
    if (*handler == kPageMessageHandler) {
      message = parse_page_message(text->get<std::string>());
    } else if (*handler == kShellMessageHandler) {
      message = parse_shell_message(text->get<std::string>());
    }
    if (message) handle_bridge_call(endpoint_, std::move(*message));
    return S_OK;
  }

  // The window shows only the shell's own pages. A link the user follows to the web, to mail or
  // to a phone number goes to the system's default handler; every other way out is refused. The
  // shell's own addresses never go to a browser, where they would name some local server.
  void hand_over(const std::wstring& wide_uri, BOOL user_initiated) {
    const std::string uri = utf8(wide_uri);
    // All four conditions must hold. The user started it, the address is one the default handler
    // may open, it is not a shell address, and the view is still on a shell page; otherwise the
    // request is just dropped.
    if (!user_initiated || !opens_in_default_handler(uri) || is_shell_page(uri) ||
        !showing_shell_page()) {
      return;
    }
    // A failure to open the link is only logged; the navigation or window request has already been
    // refused either way.
    if (auto opened = component_registry(app_).open_external(uri); !opened) {
      std::fprintf(stderr, "Tesselwick could not open a link: %s\n",
                   opened.error().message.c_str());
    }
  }

  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    // An address that cannot be read is cancelled, never allowed.
    if (FAILED(args->get_Uri(&raw))) return args->put_Cancel(TRUE);
    const std::wstring uri = take_co_text(raw);
    if (is_shell_page(utf8(uri))) return S_OK;
    // Anything off the shell's pages is cancelled first, and only then, when the user started it,
    // offered to the opener.
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    hand_over(uri, user);
    return S_OK;
  }

  // No second window, ever.
  HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Marked handled before anything else, so that even an unreadable address never opens a second
    // WebView2 window.
    args->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Uri(&raw))) return S_OK;
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    hand_over(take_co_text(raw), user);
    return S_OK;
  }

  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&raw))) {
      return S_OK;
    }
    const std::string uri = utf8(take_co_text(raw));
    // Requests that are not for the shell origin, or that arrive without an environment, get no
    // response, so the view handles them itself.
    if (!is_shell_page(uri) || !environment_) return S_OK;
    int status = 200;
    const wchar_t* reason = L"OK";
    std::string type;
    std::string body;
    // A path that names no file still gets the page from serve_asset, so the front end's router
    // can pick a view. Only when that fails too does this build a plain-text 404 whose body is the
    // error message.
    if (auto served = serve_asset(*app_.context().assets, request_path(uri))) {
      type = std::move(served->mime_type);
      body = std::move(served->body);
    } else {
      status = 404;
      reason = L"Not Found";
      type = "text/plain; charset=utf-8";
      body = served.error().message;
    }
    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                      static_cast<UINT>(body.size()));
    if (!stream) return E_OUTOFMEMORY;
    const std::wstring headers = to_wide("Content-Type: " + type);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    TW_HR(environment_->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(),
                                                  response.put()));
    // The response is created by the environment that made this view and is handed to args, which
    // keeps its own reference.
    return args->put_Response(response.get());
  }

  HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs*) {
    // Each new document tells the outbox, so the outbox can deal with answers meant for the
    // document being replaced.
    endpoint_.outbox->new_document();
    return S_OK;
  }

  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    // Only the browser or page process ending is fatal; other failure kinds are ignored.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      fail("the WebView2 browser process ended");
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
      fail("the WebView2 page process ended");
    }
    return S_OK;
  }

  void fail(std::string_view cause) {
    // Runs at most once, and never after detach, because the window may already be gone.
    if (failed_ || detached_) return;
    failed_ = true;
    std::fprintf(stderr, "%s\n", webview_unavailable_line(cause).c_str());
    // The view is released before the notice is created, so the notice is not drawn under a live
    // view.
    release_view();
    const std::wstring text = to_wide(kWebViewUnavailableText);
    // Created with zero size; place_notice sizes it from the last known bounds, and each later
    // resize moves it again.
    notice_ = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0,
                              0, 0, window_, nullptr, GetModuleHandleW(nullptr), nullptr);
    // If the notice cannot be created, the failure is still logged and the view still released.
    if (notice_ == nullptr) return;
    SendMessageW(notice_, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 FALSE);
    place_notice();
  }

  void place_notice() {
    if (notice_ == nullptr) return;
    MoveWindow(notice_, kNoticeMargin, kNoticeMargin,
               std::max(0, static_cast<int>(bounds_.right) - 2 * kNoticeMargin),
               std::max(0, static_cast<int>(bounds_.bottom) - 2 * kNoticeMargin), TRUE);
  }

  // Every reference the view holds goes; answers still on their way find the outbox closed.
  void release_view() {
    // The outbox is closed first, so answers still queued find it closed instead of running
    // scripts in a dying view.
    if (endpoint_.outbox) endpoint_.outbox->close();
    // The pointers are moved out before anything else, so event handlers that run meanwhile see no
    // view. A second call, as when PageHandle's destructor detaches again, finds nothing left to
    // release.
    ComPtr<ICoreWebView2> webview = std::move(webview_);
    ComPtr<ICoreWebView2Controller> controller = std::move(controller_);
    if (webview) {
      // Unsubscribing needs the view, so it happens before that last local reference goes.
      for (const auto& unsubscribe : subscriptions_) unsubscribe(*webview);
    }
    subscriptions_.clear();
    if (controller) controller->Close();
    environment_.reset();
  }

  HWND window_;
  App& app_;
  WindowConfig config_;
  WebView2Start start_;
  BridgeEndpoint endpoint_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // One removal closure per successful subscription; release_view runs and clears them.
  std::vector<std::function<void(ICoreWebView2&)>> subscriptions_;
  RECT bounds_{0, 0, 0, 0};
  bool visible_;
  HWND notice_ = nullptr;
  bool failed_ = false;
  bool detached_ = false;
};

// The page outlives no window: the shell drops this with the window.
class PageHandle final : public WindowContent {
 public:
  explicit PageHandle(std::shared_ptr<WebView2Page> page) : page_(std::move(page)) {}
  ~PageHandle() override { page_->detach(); }
  void resize(int width, int height) override { page_->resize(width, height); }
  void focus_changed(bool focused) override { page_->focus_changed(focused); }
  void moved() override { page_->moved(); }
  void visibility_changed(bool visible) override { page_->visibility_changed(visible); }
  void detach() override { page_->detach(); }

 private:
  std::shared_ptr<WebView2Page> page_;
};

}  // namespace

// The page must be in a shared_ptr before begin, because begin takes weak references to it. Even
// if begin fails at once, the handle is still returned, with the notice showing.
std::unique_ptr<WindowContent> create_webview2_content(HWND window, App& app,
                                                       const WindowConfig& config,
                                                       WebView2Start start) {
  auto page = std::make_shared<WebView2Page>(window, app, config, std::move(start));
  page->begin();
  return std::make_unique<PageHandle>(std::move(page));
}

// Builds the page script that defines window.webkit.messageHandlers, with one frozen entry for
// each of the two handler names. Each entry's postMessage sends {handler, message} through
// chrome.webview, with the message forced to a string. on_message expects exactly that envelope.
// The property cannot be redefined, overwritten or enumerated.
std::string webview2_message_handlers_script() {
  const std::string page(kPageMessageHandler);
  const std::string shell(kShellMessageHandler);
  return "(() => {\n"
         "  const post = (handler) => Object.freeze({\n"
         "    postMessage(message) {\n"
         "      window.chrome.webview.postMessage({ handler, message: String(message) });\n"
         "    },\n"
         "  });\n"
         "  Object.defineProperty(window, \"webkit\", {\n"
         "    value: Object.freeze({ messageHandlers: Object.freeze({ \"" +
         page + "\": post(\"" + page + "\"), \"" + shell + "\": post(\"" + shell +
         "\") }) }),\n"
         "    configurable: false, enumerable: false, writable: false,\n"
         "  });\n"
         "})();";
}

// The line written to stderr when the view fails; the cause is appended after a fixed prefix.
std::string webview_unavailable_line(std::string_view cause) {
  return "Tesselwick's preferences window has no web view: " + std::string(cause);
}

}  // namespace tw::runtime
