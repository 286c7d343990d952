// The WebView2 page against a WebView2 of our own: what it serves, what it lets through the
// bridge, where it lets the page go, how it sizes and sets up the view, and that it lets go of
// every reference when the window goes or the runtime fails.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/runtime/components.h"
#include "app/runtime/ipc_fake.h"
#include "app/runtime/plugins.h"
#include "app/runtime/webview2_fake_win.h"
#include "app/runtime/webview2_win.h"
#include "base/wide_text.h"

namespace tw::runtime {
namespace {

using ::testing::ElementsAre;
using testing::FakeWebView2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// brotli -q 11 of "<!doctype html><p>page</p>" and of "export const answer = 42;".
constexpr std::string_view kIndexPlain = "<!doctype html><p>page</p>";
// Tests compare served bodies with the plain texts, so serving must turn these stored bytes back
// into them. The stored bytes contain zero bytes, so their length comes from sizeof minus the
// literal's own terminator, not from the first zero.
constexpr char kIndexStored[] =
    "\x1b\x19\x00\xf8\x25\x79\x7c\xe0\x52\x10\x4d\x84\x49\x0c\x8a\x58\xe6\xe4\xf2\x00";
constexpr std::string_view kScriptPlain = "export const answer = 42;";
constexpr char kScriptStored[] =
    "\x0b\x0c\x80\x65\x78\x70\x6f\x72\x74\x20\x63\x6f\x6e\x73\x74\x20\x61\x6e\x73\x77\x65\x72"
    "\x20\x3d\x20\x34\x32\x3b\x03";
// The script comes first so that first(1) in the not-found test leaves the assets with no
// index.html to fall back on.
const std::array<EmbeddedFile, 2> kFiles = {{
    {"/assets/app-Abc12345.js", {kScriptStored, sizeof kScriptStored - 1}},
    {"/index.html", {kIndexStored, sizeof kIndexStored - 1}},
}};

std::wstring wide(std::string_view text) {
  // Shorthand for to_wide, used to build message bodies and to compare with window text.
  return to_wide(text);
}

std::wstring child_text(HWND parent) {
  // Reads the first child window's text, where the failure notice appears. A window with no child
  // reads as "", and the 512-character buffer truncates any longer text.
  HWND child = GetWindow(parent, GW_CHILD);
  if (child == nullptr) return L"";
  wchar_t text[512] = {};
  GetWindowTextW(child, text, 512);
  return text;
}

// A hidden top-level window of its own class.
HWND make_window(const wchar_t* class_name, WNDPROC procedure) {
  WNDCLASSEXW windows{};
  windows.cbSize = sizeof windows;
  windows.lpfnWndProc = procedure;
  windows.hInstance = GetModuleHandleW(nullptr);
  windows.lpszClassName = class_name;
  // The return value is not checked. Registering a name twice fails, but CreateWindowExW still
  // finds the class registered earlier in the process, so each test's SetUp can call this again.
  RegisterClassExW(&windows);
  return CreateWindowExW(0, class_name, L"test", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Each test gets a fresh hidden 640×480 window, an app whose handler records every command and
// answers "answer to <command>", and an external opener that records addresses instead of
// launching anything.
class WebView2Page : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = make_window(L"TesselwickWebView2Test", DefWindowProcW);
    ASSERT_NE(window_, nullptr);

    app_.mutable_context().assets = std::make_shared<EmbeddedAssets>(EmbeddedAssets{kFiles, {}});
    // Answers synchronously, so the answer script is already in the fake's executed list when post
    // returns.
    app_.handler = [this](App&, Invocation call) {
      commands_.push_back(call.command);
      call.respond(nlohmann::ordered_json("answer to " + call.command));
    };
    ASSERT_TRUE(opener_plugin()->initialize(app_).ok());
    // Opening an address only records it and reports success, so the navigation and new-window
    // tests can see exactly what was handed over.
    component_registry(app_).set_open_external([this](const std::string& url) {
      opened_.push_back(url);
      return Status{};
    });
    config_.label = "main";
    config_.url = "index.html";
    // Turned off so that the setup test can see put_AllowExternalDrop(false) reach the controller.
    config_.drag_drop_enabled = false;
  }

  void TearDown() override {
    // The content is dropped while its window still exists; its destructor detaches the page and
    // closes the fake controller.
    content_.reset();
    if (window_ != nullptr) DestroyWindow(window_);
  }

  // The page up and showing "/".
  void open_page() {
    // The view is sized before the fake brings it up, so configure applies these bounds. bring_up
    // completes both the environment and the controller, after which the view must have navigated
    // to the shell origin's root.
    content_ = create_webview2_content(window_, app_, config_, fake_.start());
    content_->resize(640, 480);
    fake_.bring_up();
    ASSERT_THAT(fake_.webview().navigations, ElementsAre(L"http://vorra.localhost/"));
  }

  testing::FakeResponse* request(const std::wstring& uri) {
    testing::FakeResourceArgs args(uri);
    // The event is raised synchronously. Zero references on args and its request afterwards show
    // that the handler released everything it took. A null result means no response was set, so
    // the view would fetch the request itself.
    fake_.webview().WebResourceRequested.raise(&fake_.webview(), &args);
    EXPECT_EQ(args.references, 0);
    EXPECT_EQ(args.request.references, 0);
    return args.response;
  }

  void post(const std::wstring& source, const nlohmann::json& envelope) {
    // The envelope is sent as JSON text from the given source, as the bridge script would post it.
    testing::FakeWebMessageArgs args(source, wide(envelope.dump()));
    fake_.webview().WebMessageReceived.raise(&fake_.webview(), &args);
    EXPECT_EQ(args.references, 0);
  }

  // Every reference the view took is given back; nothing of it listens any more.
  void expect_all_released() {
    // Responses are counted too, since each one created for a served request holds a reference
    // until the view is done with it.
    EXPECT_EQ(fake_.environment.references, 0);
    EXPECT_EQ(fake_.controller.references, 0);
    EXPECT_EQ(fake_.webview().references, 0);
    EXPECT_EQ(fake_.webview().settings.references, 0);
    EXPECT_EQ(fake_.webview().subscriptions(), 0u);
    EXPECT_TRUE(fake_.controller.closed);
    for (const auto& response : fake_.environment.responses) EXPECT_EQ(response->references, 0);
  }

  HWND window_ = nullptr;
  testing::BridgeApp app_;
  WindowConfig config_;
  FakeWebView2 fake_;
  std::unique_ptr<WindowContent> content_;
  std::vector<std::string> commands_;
  std::vector<std::string> opened_;
};

TEST_F(WebView2Page, ServesTheEmbeddedFrontEndOnTheShellsOrigin) {
  open_page();
  // One filter covers the whole shell origin for every resource kind.
  ASSERT_EQ(fake_.webview().filters.size(), 1u);
  EXPECT_EQ(fake_.webview().filters[0].first, L"http://vorra.localhost/*");
  EXPECT_EQ(fake_.webview().filters[0].second, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  struct Case {
    const wchar_t* uri;
    std::string_view body;
    const wchar_t* headers;
  };
  // An address that names no file is the page, for the front end's router to pick its view.
  for (const Case& c : {
           // The query and fragment are stripped before lookup. Headers are exactly one
           // Content-Type line, taken from the asset's MIME type.
           Case{L"http://vorra.localhost/", kIndexPlain, L"Content-Type: text/html"},
           Case{L"http://vorra.localhost/index.html", kIndexPlain, L"Content-Type: text/html"},
           Case{L"http://vorra.localhost/assets/app-Abc12345.js?v=2#x", kScriptPlain,
                L"Content-Type: text/javascript"},
           Case{L"http://vorra.localhost/settings/theme", kIndexPlain, L"Content-Type: text/html"},
       }) {
    testing::FakeResponse* response = request(c.uri);
    ASSERT_NE(response, nullptr) << to_utf8(c.uri).value_or("");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->reason, L"OK");
    EXPECT_EQ(response->headers, c.headers);
    EXPECT_EQ(response->body, c.body);
  }
  // Another origin is the web view's own business.
  EXPECT_EQ(request(L"http://vorra.localhost.example/"), nullptr);
}

TEST_F(WebView2Page, AnswersAnUnknownPathWithoutAPageAsNotFound) {
  // Only the script file remains, so an unknown path has no page to fall back on.
  app_.mutable_context().assets =
      std::make_shared<EmbeddedAssets>(EmbeddedAssets{std::span(kFiles).first(1), {}});
  open_page();
  testing::FakeResponse* response = request(L"http://vorra.localhost/missing");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 404);
  // The message names the path without its leading slash.
  EXPECT_EQ(response->body, "asset not found: missing");
}

TEST_F(WebView2Page, PutsTheBridgeBeforeAnyPageScriptAndAnswersThePage) {
  open_page();
  const auto& scripts = fake_.webview().document_scripts;
  // The three scripts are, in order: flags with the bridge handlers, the opener's link-click
  // script, and the drag region script.
  ASSERT_EQ(scripts.size(), 3u);
  // Only in the top frame of the shell's own pages.
  for (const std::wstring& script : scripts) {
    EXPECT_EQ(script.rfind(L"if (window === window.top && location.href.startsWith("
                           L"\"http://vorra.localhost/\")) {",
                           0),
              0u);
  }
  // The first script carries the shell flag and the window.webkit bridge, so both exist before any
  // page script runs.
  EXPECT_THAT(to_utf8(scripts[0]).value_or(""), HasSubstr("__TESSELWICK_SHELL__"));
  EXPECT_THAT(to_utf8(scripts[0]).value_or(""), HasSubstr(webview2_message_handlers_script()));

  // A page call with id 7 reaches the app handler. Its answer is resolved back into the page under
  // the same id.
  post(L"http://vorra.localhost/",
       {{"handler", "tesselwick"},
        {"message", R"({"id":7,"cmd":"get_connection_enabled","args":{}})"}});
  EXPECT_THAT(commands_, ElementsAre("get_connection_enabled"));
  EXPECT_THAT(fake_.webview().executed, ElementsAre(L"window.__TESSELWICK_IPC__.resolve(7, true, "
                                                    L"\"answer to get_connection_enabled\")"));

  // The opener's link-click script posts to the shell's handler: no answer, the address opened.
  post(L"http://vorra.localhost/index.html",
       {{"handler", "tesselwick-shell"},
        {"message", R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.org/a"}})"}});
  EXPECT_THAT(opened_, ElementsAre("https://example.org/a"));
  // The shell handler's call carries no id and gets no answer script, so executed still holds only
  // the first one.
  EXPECT_EQ(fake_.webview().executed.size(), 1u);
}

TEST_F(WebView2Page, RefusesMessagesFromAnyOtherOrigin) {
  open_page();
  const nlohmann::json call = {{"handler", "tesselwick"},
                               {"message", R"({"id":1,"cmd":"is_development","args":{}})"}};
  // Each source differs from the shell origin in one way: the scheme, a longer host, a port, not
  // being http at all, or being empty.
  for (const wchar_t* source :
       {L"https://example.org/", L"vorra://vorra.localhost/", L"http://vorra.localhost.evil/",
        L"http://vorra.localhost:8080/", L"about:blank", L""}) {
    post(source, call);
  }
  // Nor anything that is not one of the two handlers' messages.
  post(L"http://vorra.localhost/", {{"handler", "other"}, {"message", call["message"]}});
  post(L"http://vorra.localhost/", {{"message", call["message"]}});
  EXPECT_THAT(commands_, IsEmpty());
  EXPECT_THAT(fake_.webview().executed, IsEmpty());
}

TEST_F(WebView2Page, KeepsNavigationOnTheShellsPagesAndHandsUserLinksToTheOpener) {
  open_page();
  struct Case {
    const wchar_t* uri;
    bool user;
    bool cancelled;
    bool opened;
  };
  for (const Case& c : {
           // The shell's own pages load. Every other address is cancelled, but it is opened only
           // when the user started it and the default handler may open it. So file: is refused,
           // while a host that merely begins like the shell's is just another web address.
           Case{L"http://vorra.localhost/assets/other.html", false, false, false},
           Case{L"https://example.org/", false, true, false},
           Case{L"https://example.org/terms", true, true, true},
           Case{L"file:///C:/Windows/win.ini", true, true, false},
           Case{L"http://vorra.localhost.evil/", true, true, true},
       }) {
    opened_.clear();
    testing::FakeNavigationArgs args(c.uri, c.user);
    fake_.webview().NavigationStarting.raise(&fake_.webview(), &args);
    const std::string uri = to_utf8(c.uri).value_or("");
    EXPECT_EQ(args.cancelled, c.cancelled) << uri;
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{uri} : std::vector<std::string>{})
        << uri;
    EXPECT_EQ(args.references, 0);
  }
}

TEST_F(WebView2Page, SendsNewWindowsForTheWebToTheOpenerAndRefusesTheRest) {
  open_page();
  struct Case {
    const wchar_t* uri;
    bool user;
    bool opened;
  };
  for (const Case& c : {
           // Every request is marked handled, so no second window ever opens. Only user-started
           // web and mail addresses are opened. Popups the page starts itself, file: and
           // javascript: addresses, and the shell's own origin are not.
           Case{L"https://example.org/privacy", true, true},
           Case{L"http://example.org/", true, true},
           Case{L"mailto:help@example.org", true, true},
           Case{L"https://example.org/popup", false, false},
           Case{L"file:///C:/Windows/win.ini", true, false},
           Case{L"javascript:alert(1)", true, false},
           Case{L"http://vorra.localhost/", true, false},
       }) {
    opened_.clear();
    testing::FakeNewWindowArgs args(c.uri, c.user);
    fake_.webview().NewWindowRequested.raise(&fake_.webview(), &args);
    const std::string uri = to_utf8(c.uri).value_or("");
    EXPECT_TRUE(args.handled) << uri;  // never a second window
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{uri} : std::vector<std::string>{})
        << uri;
  }
  // Not while the view shows anything but the shell's own page.
  fake_.webview().source = L"https://example.org/";
  opened_.clear();
  testing::FakeNewWindowArgs args(L"https://example.org/privacy", true);
  fake_.webview().NewWindowRequested.raise(&fake_.webview(), &args);
  EXPECT_THAT(opened_, IsEmpty());
}

TEST_F(WebView2Page, SizesTheViewToTheClientAreaAndFollowsTheWindow) {
  content_ = create_webview2_content(window_, app_, config_, fake_.start());
  // The view does not exist yet, so the size is kept and applied when configure runs.
  content_->resize(500, 400);  // before the view exists
  fake_.bring_up();
  EXPECT_EQ(fake_.environment.parent_window, window_);
  auto last_bounds = [&] {
    const RECT r = fake_.controller.bounds.back();
    return std::array<LONG, 4>{r.left, r.top, r.right, r.bottom};
  };
  ASSERT_FALSE(fake_.controller.bounds.empty());
  EXPECT_EQ(last_bounds(), (std::array<LONG, 4>{0, 0, 500, 400}));
  // Once the view exists, each resize goes straight to the controller.
  content_->resize(760, 560);
  EXPECT_EQ(last_bounds(), (std::array<LONG, 4>{0, 0, 760, 560}));

  // Losing focus moves nothing; gaining it moves focus into the view once.
  content_->focus_changed(false);
  EXPECT_EQ(fake_.controller.focus_moves, 0);
  content_->focus_changed(true);
  EXPECT_EQ(fake_.controller.focus_moves, 1);
  content_->moved();
  EXPECT_EQ(fake_.controller.moves, 1);
}

// A shell window's procedure, as far as its page's visibility goes.
LRESULT CALLBACK visibility_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Finds the content through the window's user data, so messages before that is set, or after it
  // is cleared, reach no page.
  auto* content = reinterpret_cast<WindowContent*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (content != nullptr) {
    if (const auto visible = page_visibility_after(window, message, wparam)) {
      content->visibility_changed(*visible);
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(WebView2Page, TellsTheViewWhenTheWindowIsHiddenMinimisedRestoredOrShown) {
  // The window starts hidden, so the page starts out invisible and configure tells the new view
  // so; that is the first false recorded.
  HWND window = make_window(L"TesselwickWebView2VisibilityTest", visibility_procedure);
  ASSERT_NE(window, nullptr);
  content_ = create_webview2_content(window, app_, config_, fake_.start());
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(content_.get()));
  fake_.bring_up();  // the view arrives while the window is still hidden
  EXPECT_THAT(fake_.controller.visibility, ElementsAre(false));

  struct Step {
    const char* what;
    int show;
    bool visible;
  };
  // The last three steps: minimising gives false, hiding the minimised window changes nothing, and
  // restoring from hidden gives true again.
  const Step steps[] = {
      {"shown", SW_SHOW, true},
      {"minimised", SW_MINIMIZE, false},
      {"restored", SW_RESTORE, true},
      {"hidden", SW_HIDE, false},
      {"shown again", SW_SHOW, true},
      {"minimised again", SW_MINIMIZE, false},
      {"hidden minimised", SW_HIDE, false},
      {"restored from hidden", SW_RESTORE, true},
  };
  for (const Step& step : steps) {
    ShowWindow(window, step.show);
    EXPECT_EQ(fake_.controller.visible != FALSE, step.visible) << step.what;
  }
  // Told of each change once.
  EXPECT_THAT(fake_.controller.visibility,
              ElementsAre(false, true, false, true, false, true, false, true));
  // Cleared before the content goes, so messages sent during DestroyWindow cannot reach a
  // destroyed page.
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  content_.reset();
  DestroyWindow(window);
}

TEST_F(WebView2Page, SetsTheViewUpAsTheWindowRecordSays) {
  open_page();
  EXPECT_EQ(fake_.user_data_folder, L"C:\\users\\test\\profile");
  // The fake records whether options were given; the page passes none.
  EXPECT_FALSE(fake_.options_given);  // no extensions, no extra arguments
  // Scripts and web messages are on and host objects are off in every case. The other values
  // follow this window record and the app configuration, in which developer tools are off.
  const std::map<std::string, bool> table = {
      {"IsScriptEnabled", true},
      {"IsWebMessageEnabled", true},
      {"AreDevToolsEnabled", false},
      {"IsZoomControlEnabled", false},
      {"AreDefaultContextMenusEnabled", true},
      {"AreHostObjectsAllowed", false},
      {"IsGeneralAutofillEnabled", true},
  };
  EXPECT_EQ(fake_.webview().settings.puts, table);
  // Follows the fixture's drag_drop_enabled of false.
  EXPECT_EQ(fake_.controller.external_drop, std::optional<bool>(false));
}

TEST_F(WebView2Page, DevelopmentBuildsGetTheDeveloperTools) {
  // Developer tools come from the app configuration, not from the window record.
  app_.mutable_context().config.developer_tools = true;
  open_page();
  EXPECT_TRUE(fake_.webview().settings.puts.at("AreDevToolsEnabled"));
}

TEST_F(WebView2Page, ReleasesEveryReferenceWhenTheWindowGoes) {
  open_page();
  // A served request and an answered call leave references behind that must all be released.
  request(L"http://vorra.localhost/");
  post(L"http://vorra.localhost/",
       {{"handler", "tesselwick"}, {"message", R"({"id":1,"cmd":"is_development"})"}});
  ASSERT_GT(fake_.webview().references, 0);
  // Detached explicitly, then again by PageHandle's destructor; the second detach finds nothing
  // left to release.
  content_->detach();
  content_.reset();
  expect_all_released();
}

TEST_F(WebView2Page, AViewThatArrivesAfterTheWindowWentIsClosed) {
  // The runtime answers only once the window has gone: no view is asked for.
  content_ = create_webview2_content(window_, app_, config_, fake_.start());
  // The page is gone before the environment answers, so the callback's weak reference fails and no
  // controller is ever asked for.
  content_.reset();
  fake_.finish_environment();
  EXPECT_EQ(fake_.environment.parent_window, nullptr);
  EXPECT_EQ(fake_.environment.references, 0);

  // The view arrives once the window has gone: it is closed at once.
  content_ = create_webview2_content(window_, app_, config_, fake_.start());
  // This time the environment arrives first, and the page goes while the controller is still
  // pending. The late controller is closed by the callback, and the view never navigates.
  fake_.finish_environment();
  content_.reset();
  fake_.finish_controller();
  expect_all_released();
  EXPECT_THAT(fake_.webview().navigations, IsEmpty());
}

TEST_F(WebView2Page, SaysSoInTheWindowWhenTheRuntimeIsMissingOrGoes) {
  // No loader.
  WebView2Start none;
  // With no create_environment function, the page shows the notice using the loader's own error
  // and never touches the runtime.
  none.missing = make_error("WebView2Loader.dll could not be loaded");
  content_ = create_webview2_content(window_, app_, config_, none);
  EXPECT_EQ(child_text(window_), wide(kWebViewUnavailableText));
  content_.reset();

  // A loader that finds no runtime, as under wine.
  DestroyWindow(GetWindow(window_, GW_CHILD));
  fake_.answer = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  content_ = create_webview2_content(window_, app_, config_, fake_.start());
  EXPECT_EQ(child_text(window_), wide(kWebViewUnavailableText));
  content_.reset();
}

TEST_F(WebView2Page, SaysSoInTheWindowWhenTheBrowserProcessEnds) {
  open_page();
  // A working view shows no notice.
  EXPECT_EQ(child_text(window_), L"");
  testing::FakeProcessFailedArgs args(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  // A browser process that exits fails the page. The notice appears and the view is released along
  // with its subscriptions.
  fake_.webview().ProcessFailed.raise(&fake_.webview(), &args);
  EXPECT_EQ(child_text(window_), wide(kWebViewUnavailableText));
  // Gone with the process: the view's references, and answers still on their way.
  expect_all_released();
  // With its subscriptions removed, a later message reaches no handler, and no command runs.
  post(L"http://vorra.localhost/",
       {{"handler", "tesselwick"}, {"message", R"({"id":1,"cmd":"is_development"})"}});
  EXPECT_THAT(commands_, IsEmpty());
}

TEST(WebView2Text, NamesTheRuntimeAndWhatToInstall) {
  // The notice must name the runtime and tell the user to install it.
  EXPECT_THAT(std::string(kWebViewUnavailableText), HasSubstr("WebView2 Runtime"));
  EXPECT_THAT(std::string(kWebViewUnavailableText), HasSubstr("install"));
}

}  // namespace
}  // namespace tw::runtime
