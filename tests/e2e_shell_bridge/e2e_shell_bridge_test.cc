// The front end's command bridge end to end: the real shell (GTK + WebKitGTK) with window
// "main", the product's set-up sequence, the capability check, the dispatcher and the components,
// on a private X display inside its own session bus. A test page served through the shell's own
// scheme makes the calls; the real front end is loaded first and photographed.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "app/connector/connector_state.h"
#include "app/control/access.h"
#include "app/runtime/assets.h"
#include "app/runtime/components.h"
#include "app/runtime/ipc_gtk.h"
#include "app/runtime/plugins.h"
#include "app/runtime/window_behaviour.h"
#include "app/shell/command_table.h"
#include "app/shell/config.h"
#include "app/shell/setup.h"
#include "app/shell/updater_component.h"
#include "tests/support/app_under_test.h"
#include "tests/support/gtk_page.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_display.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using tw::testing::pump_idle;
using tw::testing::pump_until;
using OrderedJson = nlohmann::ordered_json;

// ---- fixtures shared by the whole run ----------------------------------------------------------

std::string brotli(const std::string& plain) {
  // BrotliEncoderCompress treats size as in/out: it enters as the buffer's capacity (the library's
  // worst-case bound plus 16 bytes of slack) and leaves as the bytes actually written, which the
  // resize below keeps.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  // Quality 5, window 22 and generic mode. The result is stored as the asset's stored form, so the
  // shell's scheme handler must decompress it before serving.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The bridge page keeps a map from call id to the resolver of a pending promise. The shell answers
// through __TESSELWICK_IPC__.resolve(id, ok, value). An answer whose id is not pending only
// increments strayAnswers. Events emitted on a channel are pushed to window.events once
// channel(id) has registered that channel. The links below exercise each navigation rule: a new
// window, a plain link, mailto, file, and a click the page cancels itself.
constexpr const char* kTestPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bridge test</title>
<script>
window.flagAtStart = window.__TESSELWICK_SHELL__;
const pending = new Map();
const channels = new Map();
let nextId = 1;
window.events = [];
window.strayAnswers = 0;
window.__TESSELWICK_IPC__ = {
  resolve(id, ok, value) {
    const done = pending.get(id);
    if (!done) { window.strayAnswers++; return; }
    pending.delete(id);
    done({ ok, value });
  },
  emit(channel, message) { (channels.get(channel) || (() => {}))(message); },
};
window.send = (text) => new Promise((done) => {
  const id = nextId++;
  pending.set(id, done);
  window.webkit.messageHandlers.tesselwick.postMessage(text(id));
});
window.invoke = (cmd, args = {}) => send((id) => JSON.stringify({ id, cmd, args }));
window.channel = (id) => channels.set(id, (message) => window.events.push(message));
</script></head>
<body style="margin:0">
<header id="drag" data-vorra-drag-region="true" style="height:60px;background:#ddd"><span id="inner">x</span></header>
<a id="blank" href="https://links.example/blank" target="_blank">blank</a>
<a id="plain" href="https://links.example/plain">plain</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<a id="file" href="file:///etc/passwd">file</a>
<a id="handled" href="https://links.example/handled" target="_blank">handled</a>
<script>document.getElementById("handled").addEventListener("click", (e) => e.preventDefault());</script>
</body></html>)HTML";

// Served over plain HTTP from the loopback server. If the shell leaked anything to it, answers
// would count up and flag would be set. It also posts two commands straight to the page message
// handler: one that changes connector state and one that opens a URL.
constexpr const char* kRemotePage = R"HTML(<!doctype html><html><head><script>
window.answers = 0;
window.__TESSELWICK_IPC__ = { resolve() { window.answers++; }, emit() { window.answers++; } };
window.flag = window.__TESSELWICK_SHELL__;
const handlers = (window.webkit && window.webkit.messageHandlers) || {};
window.hasShellHandler = !!handlers["tesselwick-shell"];
const page = handlers["tesselwick"];
if (page) {
  page.postMessage(JSON.stringify({ id: 1, cmd: "set_connection_enabled", args: { enabled: true } }));
  page.postMessage(JSON.stringify({ id: 2, cmd: "plugin:opener|open_url", args: { url: "https://remote.example/" } }));
}
</script></head><body>remote</body></html>)HTML";

// The program's files plus the test's, in one table (the web context serves one table).
struct TestAssets {
  // keys and stored own the strings. Filling both completely before files is built means no later
  // push_back moves the strings that the files entries are made from.
  std::vector<std::string> keys;
  std::vector<std::string> stored;
  std::vector<runtime::EmbeddedFile> files;
  runtime::EmbeddedAssets assets;

  TestAssets() {
    // The assets holding all of the program's front end, which this table extends with two
    // test-only entries.
    const runtime::EmbeddedAssets program = program_assets();
    std::vector<std::pair<std::string, std::string>> all;
    for (const runtime::EmbeddedFile& f : program.files) all.emplace_back(f.key, f.stored);
    all.emplace_back("/bridge-test.html", brotli(kTestPage));
    // Stored bytes that the scheme cannot serve as a script. The Assets test expects a fetch of
    // this path to fall back to HTML.
    all.emplace_back("/damaged.js", "\x1b\x02\x00\xf8 not brotli");
    // Pairs sort by key first, so the merged table keeps ascending key order with the test paths
    // placed among the program's own.
    std::sort(all.begin(), all.end());
    for (auto& [k, s] : all) {
      keys.push_back(k);
      stored.push_back(s);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], stored[i]});
    // The program's global script hashes are carried over unchanged, so only the file list differs
    // from the real build.
    assets = runtime::EmbeddedAssets{files, program.global_script_hashes};
  }
};

// A plain HTTP server on the loopback interface that counts requests: the remote page.
struct RemoteServer {
  // Counts only requests that arrived non-empty. The navigation and remote-page tests assert on
  // this counter to prove whether anything reached the server.
  std::atomic<int> requests{0};
  tw::testing::LoopbackServer server{[this](tw::testing::LoopbackServer::Connection& c) {
    // The same page is sent for every path, with Connection: close and an exact Content-Length, so
    // the browser needs no keep-alive handling.
    if (!c.receive_http_request().empty()) ++requests;
    const std::string body = kRemotePage;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }};
  std::string url(const std::string& path) const { return server.url(path); }
};

// The connector's view of the application, with the browser replaced by a record.
class RecordingConnectorApp final : public connector::ConnectorApplication {
 public:
  // folder is a Result, so a data-directory failure from the app passes through to the connector
  // unchanged.
  RecordingConnectorApp(std::string identifier, Result<fs::path> folder)
      : identifier_(std::move(identifier)), folder_(std::move(folder)) {}
  std::string identifier() const override { return identifier_; }
  Result<fs::path> data_directory() const override { return folder_; }
  // The URL is ignored and the call always succeeds. Only the count is recorded, so no browser is
  // ever started.
  Status open_url(const std::string&) const override {
    ++opened;
    return {};
  }
  // Static because services.connector_app makes a fresh instance on each call. A per-instance
  // count would be lost between calls.
  static inline std::atomic<int> opened{0};

 private:
  std::string identifier_;
  Result<fs::path> folder_;
};

struct Run {
  // app, view and window are borrowed: app is set in main before the run, and view and window are
  // found once the app is ready.
  runtime::App* app = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  fs::path root;
  std::unique_ptr<RemoteServer> remote;
  // Guards opened, which the open-external hook in main appends to while tests read it through
  // opened().
  std::mutex opened_mutex;
  std::vector<std::string> opened;  // what reached the default handler
  CommandServices services;
};
// Points at the Run on main's stack for the whole of run_app. Test bodies and the lambdas in main
// reach shared state only through it.
Run* harness = nullptr;

// ---- driving the main loop and the page -------------------------------------------------------

// Runs `body` as an async function in the page; its value as JSON text, or "!" and the exception.
std::string page(const std::string& body) {
  // On failure the EXPECT records the script, and the empty string returned makes the caller's
  // comparison fail rather than crash.
  const auto answer = tw::testing::run_in_page(harness->view, body);
  EXPECT_TRUE(answer) << "page script did not finish: " << body;
  return answer.value_or("");
}

// The page's answer to one call: {"ok":…,"value":…} as JSON text.
std::string invoke(const std::string& command, const std::string& args = "{}") {
  // The command is JSON-encoded so quotes inside it stay escaped. args is spliced in raw as a
  // JavaScript object literal. The page's invoke wraps both with a fresh id.
  return page("return await invoke(" + OrderedJson(command).dump() + ", " + args + ");");
}
std::string ok(const std::string& value_json) {
  // Matches JSON.stringify of the page's {ok, value} object, where ok comes before value because
  // resolve builds it in that order.
  return "{\"ok\":true,\"value\":" + value_json + "}";
}
std::string refused(const std::string& text) {
  return "{\"ok\":false,\"value\":" + OrderedJson(text).dump() + "}";
}

void load(const std::string& uri) {
  webkit_web_view_load_uri(harness->view, uri.c_str());
  // Waits for both conditions. A finished load of some earlier URI, or a matching URI still
  // loading, does not count as arrival.
  ASSERT_TRUE(pump_until([&] {
    const char* current = webkit_web_view_get_uri(harness->view);
    return !webkit_web_view_is_loading(harness->view) && current != nullptr && uri == current;
  })) << uri;
}

void load_test_page() {
  load("vorra://vorra.localhost/bridge-test.html");
  // The load finishing does not prove the inline script ran. Waiting for invoke to be a function
  // does.
  ASSERT_TRUE(pump_until([] { return page("return typeof invoke;") == "\"function\""; }));
}

std::vector<std::string> opened() {
  std::lock_guard lock(harness->opened_mutex);
  // Returns a copy taken under the lock, so callers can compare it without holding the mutex.
  return harness->opened;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Colours inside the web view of window "main" on a screenshot of the whole screen.
std::size_t distinct_colours_in_window(GdkPixbuf* shot) {
  gint x = 0, y = 0;
  GdkWindow* view_window = gtk_widget_get_window(GTK_WIDGET(harness->view));
  // An unrealised view has no GdkWindow, so it reports no colours and painted stays false.
  if (view_window == nullptr) return 0;
  // The origin is in root-window coordinates, matching the screenshot of the whole root window.
  gdk_window_get_origin(view_window, &x, &y);
  const gint w = gtk_widget_get_allocated_width(GTK_WIDGET(harness->view));
  const gint h = gtk_widget_get_allocated_height(GTK_WIDGET(harness->view));
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  std::set<std::uint32_t> colours;
  // The view's rectangle is clamped to the screenshot. For example, a view at (100, 50) sized 800
  // by 600 on a 1920 by 1080 shot scans rows 50 to 649 and columns 100 to 899.
  for (int row = std::max(0, y); row < std::min(y + h, gdk_pixbuf_get_height(shot)); ++row) {
    for (int col = std::max(0, x); col < std::min(x + w, gdk_pixbuf_get_width(shot)); ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      // Only the first three channels are packed into a 24-bit RGB key, so alpha never makes two
      // pixels distinct.
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  return colours.size();
}

// ---- the tests, in order ----------------------------------------------------------------------

TEST(RealFrontEnd, OpensOnTheAccountTabInWindowMain) {
  // The real front end is already loaded when tests start. This waits for its selected tab to read
  // Account before checking anything else.
  ASSERT_TRUE(pump_until(
      [] {
        return page(
                   "const t = document.querySelector('[role=tab][aria-selected=true]');"
                   "return t ? t.textContent : '';") == "\"Account\"";
      },
      60));
  EXPECT_EQ(page("return window.__TESSELWICK_SHELL__;"), "true");
  EXPECT_EQ(page("return document.querySelector('.app-version').textContent;"), "\"v0.3.26\"");
  EXPECT_EQ(page("return document.querySelector('.splash-screen') === null;"), "true");
  EXPECT_EQ(page("return document.querySelectorAll('.panel-error').length;"), "0");
  pump_idle();

  // What the user sees, from the X server, once the web view has painted the page: the
  // header's text makes the window far from one flat colour.
  GdkPixbuf* shot = nullptr;
  const bool painted = pump_until(
      [&] {
        // Each attempt replaces the previous screenshot, so only the last one is held when the
        // loop ends and is then saved.
        if (shot != nullptr) g_object_unref(shot);
        GdkWindow* root = gdk_get_default_root_window();
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                          gdk_window_get_height(root));
        // More than 64 colours means text and shading were painted, not a blank or single-colour
        // surface.
        return shot != nullptr && distinct_colours_in_window(shot) > 64;
      },
      30);
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(painted) << "the page was never painted on the screen";
  GError* error = nullptr;
  // SCREENSHOT_PATH comes from the build. A failed save leaves a GError, which is freed below.
  EXPECT_TRUE(gdk_pixbuf_save(shot, SCREENSHOT_PATH, "png", &error, nullptr));
  if (error != nullptr) g_error_free(error);
  g_object_unref(shot);
  std::printf("screenshot: %s\n", SCREENSHOT_PATH);
}

// The window fit with the window system's own frame: after a change to a taller page, and back
// to a shorter one (both above the window's minimum and below its monitor's bottom), the page's
// viewport holds the content and its paddings exactly, with nothing to scroll.
TEST(RealFrontEnd, ATabChangeFitsTheViewportToTheContentExactly) {
  // Returns [viewport height, content scroll height plus the window's vertical paddings rounded
  // up, how far the document can scroll]. A fit is viewport equal to the second value with zero
  // overflow.
  const std::string measure =
      "const w = document.querySelector('.desktop-window');"
      "const s = getComputedStyle(w);"
      "const c = document.querySelector('.desktop-content').scrollHeight;"
      "return [innerHeight, Math.ceil(c + parseFloat(s.paddingTop) + parseFloat(s.paddingBottom)),"
      " document.documentElement.scrollHeight - innerHeight];";
  // Not the Access tab: its window listeners would take the ids a later test counts on.
  for (const char* tab : {"Settings", "Legal"}) {
    // Settings forces a 560px tab body and Legal 480px, so each change moves the required height
    // both up and down.
    SCOPED_TRACE(tab);
    const std::string before = page(measure);
    // The style element is reused by id, so the second tab replaces the rule instead of stacking a
    // second one. Focusing the tab is what selects it here.
    page(std::string("let tall = document.getElementById('tall-page');"
                     "if (!tall) { tall = document.createElement('style'); tall.id = 'tall-page';"
                     " document.head.append(tall); }"
                     "tall.textContent = '.desktop-tab-content { min-height: ") +
         (std::string(tab) == "Settings" ? "560" : "480") +
         "px; }';"
         "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === '" +
         tab + "').focus(); return null;");
    std::string after;
    const bool fitted = pump_until(
        [&] {
          after = page(measure);
          const auto v = nlohmann::json::parse(after);
          // Requires the measurement to change as well. A window that was already fitted and never
          // resized would otherwise pass at once.
          return after != before && v[0] == v[1] && v[2] == 0;
        },
        20);
    EXPECT_TRUE(fitted) << "[viewport, content plus paddings, scroll] before " << before
                        << ", after " << after;
  }
}

TEST(TestPage, HasTheFlagBeforeItsFirstScript) {
  load_test_page();
  // flagAtStart was copied by the page's first script, so true means the shell defined the flag
  // before any page script ran.
  EXPECT_EQ(page("return window.flagAtStart;"), "true");
  EXPECT_EQ(
      page("return Object.getOwnPropertyDescriptor(window, '__TESSELWICK_SHELL__').writable;"),
      "false");
}

TEST(ApplicationCommands, EachAnswersThroughTheBridge) {
  load_test_page();
  // The expected identity and access answers are computed with the same functions the commands
  // use, so the table checks the bridge rather than the machine.
  const fs::path data = *harness->app->app_data_dir();
  auto state = connector::load_or_create_connector_state(data);
  ASSERT_TRUE(state);
  const std::string id = connector::read_connector_identity(**state)->id;
  const std::string access = control::get_windows_access_status().dump();
  // Whether this process runs elevated decides which of the two administrator-access answers is
  // expected.
  const auto status = control::query_windows_access();

  // The cases run in order and depend on each other. Each get follows the set before it, and every
  // toggled setting ends where it started.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"is_development", "{}", ok("false")},
      {"get_registered_connector_name", "{}", ok("\"Tesselwick for Windows\"")},
      {"get_system_access_platform", "{}", ok("\"windows\"")},
      {"get_event_synthesizing_access", "{}", ok("false")},
      {"request_event_synthesizing_access", "{}", ok("false")},
      {"refresh_computer_use", "{}", ok("null")},
      {"get_computer_use_status", "{}",
       ok(R"({"state":"ready","progress":null,"error":null,"version":"0.3.26","protocolVersion":1})")},
      {"get_windows_access_status", "{}", ok(access)},
      {"request_windows_administrator_access", "{}",
       status.elevated ? ok("true")
                       : refused("Sign in with an administrator account to enable administrator "
                                 "access")},
      {"open_system_access_settings", R"({"permission":"screen"})",
       refused("System access settings are only available on macOS")},
      {"read_connector_identity", "{}", ok("{\"id\":\"" + id + "\",\"ownerUserId\":null}")},
      {"get_connection_enabled", "{}", ok("false")},
      {"set_connection_enabled", R"({"enabled":true})", ok("true")},
      {"get_connection_enabled", "{}", ok("true")},
      {"set_connection_enabled", R"({"enabled":false})", ok("false")},
      {"read_connector_session", "{}", ok("null")},
      {"store_connector_session", R"({"token":"tok-e2e"})", ok("null")},
      {"read_connector_session", "{}", ok("\"tok-e2e\"")},
      {"clear_connector_session", "{}", ok("null")},
      {"read_connector_session", "{}", ok("null")},
      {"get_open_at_login", "{}", ok("false")},
      {"set_open_at_login", R"({"enabled":true})", ok("true")},
      {"get_open_at_login", "{}", ok("true")},
      {"set_open_at_login", R"({"enabled":false})", ok("false")},
      // The sign-in wait runs its body on a worker thread; here it stops at the page address.
      {"await_connector_authorization",
       R"({"deviceCode":"d","requestedConnectorId":"c","expiresIn":60,"intervalMs":5000,"verificationUrl":"file:///etc/passwd"})",
       refused("Could not open the sign-in page: the sign-in page address is not an HTTPS "
               "address.")},
  };
  // The command and args are printed on failure, since several cases share a command name.
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command << " " << c.args;
  }
  // The sign-in wait was refused before reaching the browser, because its page address is not
  // HTTPS.
  EXPECT_EQ(RecordingConnectorApp::opened, 0);
  // clear_connector_session removed the session file written by store_connector_session.
  EXPECT_FALSE(fs::exists(data / "session"));
  // The last set_connection_enabled wrote false to disk, not just to memory.
  EXPECT_NE(read_text(data / "connector.json").find("\"enabled\": false"), std::string::npos);
  // Zero strays means every answer carried the id of a call that was still pending.
  EXPECT_EQ(page("return window.strayAnswers;"), "0");
}

TEST(Rejections, EveryTextOfTheDispatcherAndTheCapabilitySet) {
  load_test_page();
  // The authorization arguments without intervalMs. Each case appends its own intervalMs, or omits
  // deviceCode, to trigger one specific message.
  const std::string auth =
      R"("deviceCode":"d","requestedConnectorId":"c","expiresIn":60,"verificationUrl":"https://x")";
  struct Case {
    std::string message;  // the page's whole message text, {id} filled in
    std::string text;
  };
  // Builds the raw message text with an ID placeholder. The page replaces the first occurrence
  // with the id that send allocates, and each message holds exactly one.
  auto message = [](const std::string& cmd, const std::string& args) {
    return "{\"id\":ID,\"cmd\":" + OrderedJson(cmd).dump() + ",\"args\":" + args + "}";
  };
  // The texts are compared exactly. They cover argument decoding (missing key, wrong type, a float
  // such as 5e3 even when integral, a negative for an unsigned value), command-name matching (case
  // and trailing space count), and refusals by the capability set, the opener's URL rules and
  // window-size checks.
  const Case cases[] = {
      {message("set_open_at_login", "{}"),
       "invalid args `enabled` for command `set_open_at_login`: command set_open_at_login missing "
       "required key enabled"},
      {message("set_connection_enabled", R"({"enabled":1})"),
       "invalid args `enabled` for command `set_connection_enabled`: invalid value: integer `1`, "
       "expected a boolean"},
      {message("set_connection_enabled", R"({"enabled":"true"})"),
       "invalid args `enabled` for command `set_connection_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {message("await_connector_authorization", "{" + auth + R"(,"intervalMs":5e3})"),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid type: "
       "floating point `5000.0`, expected u64"},
      {message("await_connector_authorization", "{" + auth + R"(,"intervalMs":5000.5})"),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid type: "
       "floating point `5000.5`, expected u64"},
      {message("await_connector_authorization", "{" + auth + R"(,"intervalMs":-1})"),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid value: "
       "integer `-1`, expected u64"},
      {message("await_connector_authorization",
               R"({"requestedConnectorId":"c","expiresIn":1,"intervalMs":1})"),
       "invalid args `deviceCode` for command `await_connector_authorization`: command "
       "await_connector_authorization missing required key deviceCode"},
      {message("open_system_access_settings", "{}"),
       "invalid args `permission` for command `open_system_access_settings`: command "
       "open_system_access_settings missing required key permission"},
      {message("store_connector_session", R"({"token":""})"),
       "The connector session token cannot be empty."},
      {message("Get_connection_enabled", "{}"), "Command Get_connection_enabled not found"},
      {message("get_connection_enabled ", "{}"), "Command get_connection_enabled  not found"},
      {message("plugin:window|close", "{}"), "Command plugin:window|close not allowed by ACL"},
      {message("plugin:window|set_position", "{}"),
       "Command plugin:window|set_position not allowed by ACL"},
      {message("plugin:window|hide", "{}"), "Command plugin:window|hide not allowed by ACL"},
      {message("plugin:autostart|enable", "{}"),
       "Command plugin:autostart|enable not allowed by ACL"},
      {message("plugin:autostart|disable", "{}"),
       "Command plugin:autostart|disable not allowed by ACL"},
      {message("plugin:autostart|is_enabled", "{}"),
       "Command plugin:autostart|is_enabled not allowed by ACL"},
      {message("plugin:opener|reveal_item_in_dir", R"({"path":"/etc"})"),
       "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
      {message("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
       "Not allowed to open url file:///etc/passwd"},
      {message("plugin:opener|open_url",
               R"({"url":"https://tesselwick.com/terms","with":"firefox"})"),
       "Not allowed to open url https://tesselwick.com/terms with firefox"},
      {message("plugin:macos-permissions|check_accessibility_permission", "{}"),
       "plugin macos-permissions not found"},
      {message("plugin:window|title", R"({"label":"main"})"),
       "Command plugin:window|title not found"},
      {message("plugin:window|set_size",
               R"({"label":"main","value":{"Logical":{"width":0,"height":600}}})"),
       "The window size must be finite and positive."},
      {message("plugin:window|set_size",
               R"({"label":"main","value":{"Logical":{"width":null,"height":600}}})"),
       "The window size must be finite and positive."},
  };
  for (const Case& c : cases) {
    // The message is JSON-encoded into a JavaScript string literal, so its quotes survive inside
    // the script.
    const std::string script = "return await send((id) => " + OrderedJson(c.message).dump() +
                               ".replace('ID', String(id)));";
    EXPECT_EQ(page(script), refused(c.text)) << c.message;
  }
  // Refused set_connection_enabled calls changed nothing, since the stored value is still false.
  EXPECT_EQ(invoke("get_connection_enabled"), ok("false"));
  // No refused opener call reached the default handler.
  EXPECT_TRUE(opened().empty());
}

TEST(Components, VersionStoreAndWindow) {
  load_test_page();
  EXPECT_EQ(invoke("plugin:app|version"), ok("\"0.3.26\""));

  // The store file lives in the app data folder, so its exact contents can be read directly after
  // each store call.
  const fs::path settings = *harness->app->app_data_dir() / "settings.json";
  // The real front end, loaded first, has stored its default already.
  const std::string rid = invoke("plugin:store|load", R"({"path":"settings.json"})");
  // Loading the same path again returns the same resource id, 1, rather than a new one.
  ASSERT_EQ(rid, ok("1"));
  EXPECT_EQ(invoke("plugin:store|load", R"({"path":"settings.json"})"), rid);
  // get answers a two-element array whose first element is the value. The default of true was
  // already written by the real front end.
  EXPECT_EQ(invoke("plugin:store|get", R"({"rid":1,"key":"automaticUpdates"})"), ok("[true,true]"));
  EXPECT_EQ(read_text(settings), "{\n  \"automaticUpdates\": true\n}\n");
  EXPECT_EQ(invoke("plugin:store|set", R"({"rid":1,"key":"automaticUpdates","value":false})"),
            ok("null"));
  // The file changes on set itself, and is pretty-printed with two-space indent and a trailing
  // newline.
  EXPECT_EQ(read_text(settings), "{\n  \"automaticUpdates\": false\n}\n");
  EXPECT_EQ(invoke("plugin:store|get", R"({"rid":1,"key":"automaticUpdates"})"),
            ok("[false,true]"));

  const std::string scale = invoke("plugin:window|scale_factor", R"({"label":"main"})");
  // The test display runs at scale 1, so logical and physical sizes coincide below.
  EXPECT_EQ(scale, ok("1"));
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(harness->window, &width, &height);
  const auto outer =
      nlohmann::json::parse(invoke("plugin:window|outer_size", R"({"label":"main"})"));
  // gtk_window_get_size gives the client area, and the outer size includes the frame, so it can
  // only be equal or larger.
  EXPECT_GE(outer["value"]["width"].get<int>(), width);
  EXPECT_GE(outer["value"]["height"].get<int>(), height);
  const auto position =
      nlohmann::json::parse(invoke("plugin:window|outer_position", R"({"label":"main"})"));
  EXPECT_TRUE(position["value"]["x"].is_number_integer());
  // The monitor name is taken from one call and spliced into the expected answer. Every other
  // field must match exactly: one 1920 by 1080 monitor at the origin whose work area is the whole
  // monitor.
  EXPECT_EQ(
      invoke("plugin:window|current_monitor"),
      ok(R"({"name":")" +
         nlohmann::json::parse(invoke("plugin:window|current_monitor"))["value"]["name"]
             .get<std::string>() +
         R"(","scaleFactor":1,"position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1080}}})"));

  // The size set is the outer size, frame included, as outer_size reports it.
  EXPECT_EQ(invoke("plugin:window|set_size",
                   R"({"label":"main","value":{"Logical":{"width":900,"height":640}}})"),
            ok("null"));
  // The new size appears only after the main loop has run, so this waits for outer_size to report
  // exactly what was set.
  EXPECT_TRUE(pump_until([] {
    return invoke("plugin:window|outer_size", R"({"label":"main"})") ==
           ok(R"({"width":900,"height":640})");
  }));
}

TEST(Components, DragRegionDoublePressTogglesMaximise) {
  load_test_page();
  ASSERT_FALSE(gtk_window_is_maximized(harness->window));
  // A mousedown with detail 2 is the second press of a double press. %s is replaced by the element
  // id.
  const std::string press =
      "document.getElementById('%s').dispatchEvent(new MouseEvent('mousedown', {button: 0, "
      "detail: 2, bubbles: true})); return null;";
  // A press on a child of the region is not a press on its own background.
  char on_child[512];
  // 512 bytes fits the template plus either short id.
  std::snprintf(on_child, sizeof on_child, press.c_str(), "inner");
  page(on_child);
  // pump_idle gives any toggle from the child press a chance to land before asserting there was
  // none.
  pump_idle();
  EXPECT_FALSE(gtk_window_is_maximized(harness->window));
  char on_region[512];
  std::snprintf(on_region, sizeof on_region, press.c_str(), "drag");
  page(on_region);
  EXPECT_TRUE(pump_until([] { return gtk_window_is_maximized(harness->window) == TRUE; }));
  // A second double press on the region restores the window, so later tests start unmaximised.
  page(on_region);
  EXPECT_TRUE(pump_until([] { return gtk_window_is_maximized(harness->window) == FALSE; }));
}

TEST(Components, FocusAndBlurOfWindowMainReachTheListeners) {
  load_test_page();
  runtime::Window* main = harness->app->get_window("main");
  ASSERT_NE(main, nullptr);
  // The window must be active first, so the other window's appearance produces a blur.
  ASSERT_TRUE(main->set_focus());
  ASSERT_TRUE(pump_until([] { return gtk_window_is_active(harness->window) == TRUE; }));
  // Registers page channels 11 and 12, which the listen calls below name as their handlers.
  page("channel(11); channel(12); return null;");
  // Listener ids count from 1 across the whole run. This is why the earlier tab test avoids the
  // Access tab, whose listeners would take these ids.
  EXPECT_EQ(
      invoke(
          "plugin:event|listen",
          R"({"event":"vorra://blur","target":{"kind":"Window","label":"main"},"handler":{"__channel__":11}})"),
      ok("1"));
  EXPECT_EQ(
      invoke(
          "plugin:event|listen",
          R"({"event":"vorra://focus","target":{"kind":"Window","label":"main"},"handler":{"__channel__":12}})"),
      ok("2"));

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "other");
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show_all(other);
  gtk_window_present(GTK_WINDOW(other));
  // Presenting another toplevel takes focus from main, which delivers exactly the blur event to
  // channel 11.
  EXPECT_TRUE(pump_until([] { return page("return window.events.length;") == "1"; }));
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(pump_until([] { return page("return window.events.length;") == "2"; }));
  EXPECT_EQ(
      page("return window.events;"),
      R"([{"event":"vorra://blur","id":1,"payload":null},{"event":"vorra://focus","id":2,"payload":null}])");

  // Only the blur listener is removed. The focus listener, id 2, stays registered.
  EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"vorra://blur","eventId":1})"), ok("null"));
  gtk_window_present(GTK_WINDOW(other));
  // The focus is lost again, and the idle pump lets any blur event arrive. A count still at 2
  // proves the unlisten took effect.
  EXPECT_TRUE(pump_until([] { return gtk_window_is_active(harness->window) == FALSE; }));
  pump_idle();
  EXPECT_EQ(page("return window.events.length;"), "2");
  // The extra window is destroyed and main refocused, so later tests begin with main active.
  gtk_widget_destroy(other);
  ASSERT_TRUE(main->set_focus());
  pump_idle();
}

TEST(Navigation, LinksGoToTheDefaultHandlerAndTheWindowStaysHome) {
  load_test_page();
  // Recorded so the test can show that none of the clicks below moved the view.
  const std::string home = webkit_web_view_get_uri(harness->view);
  page("document.getElementById('blank').click(); return null;");
  // Each click is awaited separately, so opened keeps the click order that the final comparison
  // checks.
  EXPECT_TRUE(pump_until([] { return opened().size() == 1; }));
  page("document.getElementById('plain').click(); return null;");
  EXPECT_TRUE(pump_until([] { return opened().size() == 2; }));
  page("document.getElementById('mail').click(); return null;");
  EXPECT_TRUE(pump_until([] { return opened().size() == 3; }));
  // Already handled by the page, or not a scheme for the default handler: nothing opens.
  page(
      "document.getElementById('handled').click(); document.getElementById('file').click(); "
      "return null;");
  // Script navigations, frames and new windows to another origin are refused outright.
  page(("location.href = '" + harness->remote->url("/assigned") + "'; return null;").c_str());
  // window.open and the iframe both target the remote server. Any load would raise its request
  // counter.
  page(("const f = document.createElement('iframe'); f.src = '" + harness->remote->url("/frame") +
        "'; document.body.appendChild(f); window.open('" + harness->remote->url("/popup") +
        "'); return null;"));
  // The refused actions produce no event to wait for, so one idle pump stands in before the
  // checks.
  pump_idle();
  EXPECT_EQ(opened(),
            (std::vector<std::string>{"https://links.example/blank", "https://links.example/plain",
                                      "mailto:someone@example.com"}));
  EXPECT_EQ(harness->remote->requests, 0);
  EXPECT_EQ(webkit_web_view_get_uri(harness->view), home);
  // invoke still being defined shows the page was not reloaded.
  EXPECT_EQ(page("return typeof invoke;"), "\"function\"");
  GList* windows = gtk_window_list_toplevels();
  int web_views = 0;
  // Counts toplevels whose only child is a web view. Exactly one means window.open created no
  // second window.
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_BIN(w->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)))) ++web_views;
  }
  g_list_free(windows);
  EXPECT_EQ(web_views, 1);
}

TEST(RemotePage, GetsNoFlagAndNoAnswerAndRunsNothing) {
  load_test_page();
  // The baseline of dropped bridge messages, so only the remote page's two posts are counted.
  const std::uint64_t dropped = runtime::dropped_bridge_messages(harness->view);
  const std::size_t opened_before = opened().size();
  // Only a test can take the window elsewhere: it sets the navigation guard aside.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  std::vector<gulong> blocked;
  // Each found handler is blocked before the next search, and only unblocked handlers match, so
  // the loop ends once all decide-policy handlers are blocked.
  while (const gulong handler = g_signal_handler_find(
             harness->view,
             static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), decide, 0,
             nullptr, nullptr, nullptr)) {
    g_signal_handler_block(harness->view, handler);
    blocked.push_back(handler);
  }
  // An empty list would mean the view has no navigation guard for the remote load to bypass.
  ASSERT_FALSE(blocked.empty());
  load(harness->remote->url("/remote.html"));
  // The guard is restored right after arrival, so every later load is decided by it again.
  for (const gulong handler : blocked) g_signal_handler_unblock(harness->view, handler);
  // Both of the remote page's posts must be dropped, not answered.
  EXPECT_TRUE(
      pump_until([&] { return runtime::dropped_bridge_messages(harness->view) == dropped + 2; }));
  pump_idle();
  // No flag, no shell message handler, and no resolve or emit ever called on the remote page.
  EXPECT_EQ(page("return [window.flag === undefined, window.hasShellHandler, window.answers];"),
            "[true,false,0]");
  EXPECT_EQ(opened().size(), opened_before);
  load_test_page();
  // After returning to the bridge page, the remote set_connection_enabled call is shown to have
  // had no effect.
  EXPECT_EQ(invoke("get_connection_enabled"), ok("false"));
}

TEST(Assets, TheSchemeFollowsTheLookupAndFallback) {
  load_test_page();
  // The root path and /index.html serve the same document.
  EXPECT_EQ(page("const a = await (await fetch('/')).text();"
                 "const b = await (await fetch('/index.html')).text();"
                 "return a === b && a.includes('<html');"),
            "true");
  // A route with no file falls back to the HTML entry page with an HTML content type.
  EXPECT_EQ(page("const r = await fetch('/settings/unknown/route');"
                 "return [r.headers.get('content-type'), (await r.text()).includes('<html')];"),
            R"(["text/html",true])");
  // An entry whose stored bytes cannot be served gets the same HTML fallback.
  EXPECT_EQ(page("const r = await fetch('/damaged.js');"
                 "return [r.headers.get('content-type'), (await r.text()).includes('<html')];"),
            R"(["text/html",true])");
  // A path without an extension resolves to the matching .html entry.
  EXPECT_EQ(page("const r = await fetch('/bridge-test');"
                 "return (await r.text()).includes('bridge test');"),
            "true");
  // Finds the first style sheet linked by the entry page and checks that it is served as non-empty
  // CSS.
  const std::string css = page(
      "const sheet = [...document.querySelectorAll('link')].length; "
      "const r = await fetch('/index.html'); const html = await r.text();"
      "const href = (html.match(/href=\"(\\/assets\\/[^\"]+\\.css)\"/) || [])[1];"
      "if (!href) return 'no style sheet';"
      "const s = await fetch(href); return [s.headers.get('content-type'), (await s.text()).length "
      "> 0];");
  EXPECT_EQ(css, R"(["text/css",true])");
}

// ---- the run ----------------------------------------------------------------------------------

int tests_result = 1;

// Runs as an idle callback after the app reports ready. It runs the whole suite inside the main
// loop, which the tests keep turning through pump_until and pump_idle.
gboolean run_tests(gpointer) {
  const auto found = tw::testing::find_web_view_window();
  harness->window = found.window;
  harness->view = found.view;
  // Without the web view no test can run, so the app exits with 1 and the suite is skipped.
  if (harness->view == nullptr) {
    std::fprintf(stderr, "window \"main\" has no web view\n");
    harness->app->exit(1);
    return G_SOURCE_REMOVE;
  }
  tests_result = RUN_ALL_TESTS();
  // The page ends the application the way the front end's quit button does.
  load_test_page();
  // Asks for exit code 7 on success, so main can tell the plugin ended the application rather than
  // some other path that returns 0.
  page("invoke('plugin:process|exit', {code: " + std::to_string(tests_result == 0 ? 7 : 1) +
       "}); return null;");
  // Removing the source makes the suite run exactly once.
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace tw::shell

int main(int argc, char** argv) {
  using namespace tw::shell;
  namespace runtime = tw::runtime;
  ::testing::InitGoogleTest(&argc, argv);
  // Gives the process a private display for the GTK window and the screenshots.
  tw::testing::XDisplay display;

  // Goes before the exit below, which runs no destructors.
  auto folders = std::make_optional<tw::testing::AppFolders>();
  // Points this process's application folders at the test's own folder tree.
  tw::testing::use_in_this_process(*folders);
  Run state;
  // Set before the app is built, because the setup and invoke-handler lambdas below read harness.
  harness = &state;
  state.root = folders->root();
  state.remote = std::make_unique<RemoteServer>();

  // Static, so the asset table outlives every use by the app context built from it.
  static TestAssets assets;
  BuildSettings settings = build_settings();
  // The release identifier is used, so the app runs with the product's release settings.
  settings.identifier = std::string(kReleaseIdentifier);
  auto context = build_app_context(assets.assets, settings, "0.3.26");
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().message.c_str());
    return 1;
  }

  state.services = product_command_services();
  // The probe's client path is fixed to a build-provided path.
  state.services.probe.client_path = [] {
    return tw::Result<std::string>(std::string(TESSELWICKCTL_PATH));
  };
  state.services.connector_app = [](const runtime::App& app) {
    return std::shared_ptr<const tw::connector::ConnectorApplication>(
        std::make_shared<RecordingConnectorApp>(app.context().config.identifier,
                                                app.app_data_dir()));
  };

  auto builder = runtime::default_app_builder({argv[0]});
  builder->plugin(runtime::opener_plugin())
      .plugin(runtime::process_plugin())
      .plugin(runtime::store_plugin())
      .plugin(updater_plugin())
      .setup([](runtime::App& app) {
        // The default handler is the one part of the system a test must not start.
        runtime::component_registry(app).set_open_external(
            [](const std::string& url) -> tw::Status {
              std::lock_guard lock(harness->opened_mutex);
              harness->opened.push_back(url);
              return {};
            });
        return setup_app(app);
      })
      .invoke_handler([](runtime::App& app, runtime::Invocation invocation) {
        // dispatch_command returns true when it owns the command. Anything else gets the "not
        // found" text the Rejections test expects.
        if (dispatch_command(app, invocation, harness->services)) return;
        invocation.respond(tw::make_error("Command " + invocation.command + " not found"));
      })
      .on_window_event(runtime::on_window_event);
  auto app = builder->build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
    return 1;
  }
  state.app = app->get();
  // run_app returns the exit code once the application ends, here through plugin:process|exit
  // requested by run_tests.
  const int code = runtime::run_app(**app, [](runtime::App&, runtime::RunEvent event) {
    if (event == runtime::RunEvent::kReady) g_idle_add(run_tests, nullptr);
  });
  // The server and folders are released explicitly because _exit below skips destructors.
  state.remote.reset();
  folders.reset();
  // _exit does not flush stdio buffers, so the screenshot path printed earlier would otherwise be
  // lost.
  std::fflush(stdout);
  // The exit code the page asked for proves that plugin:process|exit ended the application.
  if (tests_result == 0 && code != 7) {
    std::fprintf(stderr, "plugin:process|exit ended the application with %d, not 7\n", code);
    // Tests passed but the process ended with a code other than 7, so the exit did not come from
    // the plugin.
    _exit(1);
  }
  _exit(tests_result == 0 ? 0 : 1);
}
