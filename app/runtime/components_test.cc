/*
 * Drives component calls end to end through handle_bridge_call. A fake loop queues posted tasks
 * and records evaluated scripts, and each call decodes the single resolve script back into an
 * answer. The fixture initialises the opener, process and store plug-ins in a temporary data
 * folder, attaches a fake window as "main", and swaps the external opener for one that only
 * records addresses. The tests cover store persistence and its path and file checks, window
 * geometry and sizing, window event listeners, and the opener and process commands.
 */
#include "app/runtime/components.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/platform/atomic_file.h"
#include "app/runtime/invoke.h"
#include "app/runtime/ipc_fake.h"
#include "app/runtime/plugins.h"
#include "tests/support/not_a_file_posix.h"
#include "tests/support/temp_dir.h"

namespace tw::runtime {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Returns fixed geometry and records every size, drag and maximise request, so tests can check
// both the answers and whether the window was reached. Setting monitor to false makes
// current_monitor report no monitor.
class FakeNativeWindow final : public NativeWindow {
 public:
  Result<PhysicalSize> outer_size() override { return PhysicalSize{1920, 1400}; }
  Result<PhysicalPosition> outer_position() override { return PhysicalPosition{-8, 40}; }
  Result<double> scale_factor() override { return 1.25; }
  Result<std::optional<MonitorInfo>> current_monitor() override {
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(
        MonitorInfo{"DP-1", 1.25, {0, 0}, {2560, 1440}, {0, 0}, {2560, 1400}});
  }
  Status set_size(double width, double height, bool logical) override {
    sizes.push_back({width, height, logical});
    return {};
  }
  Status start_dragging() override {
    ++drags;
    return {};
  }
  Status toggle_maximize() override {
    ++toggles;
    return {};
  }
  struct Size {
    double width, height;
    bool logical;
  };
  std::vector<Size> sizes;
  bool monitor = true;
  int drags = 0;
  int toggles = 0;
};

struct Loop {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> evaluated;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(
      [this](std::function<void()> task) { posted.push_back(std::move(task)); },
      [this](const std::string& script) { evaluated.push_back(script); });
  // Runs posted tasks until none are left, since a task may post more, then hands over and clears
  // the scripts evaluated meanwhile.
  std::vector<std::string> drain() {
    while (!posted.empty()) {
      auto tasks = std::move(posted);
      posted.clear();
      for (auto& t : tasks) t();
    }
    auto out = std::move(evaluated);
    evaluated.clear();
    return out;
  }
};

class Components : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-components"};
  void SetUp() override {
    folder = temp_.path();
    app.inner.data_dir = folder;
    std::unique_ptr<Plugin> plugins[] = {opener_plugin(), process_plugin(), store_plugin()};
    for (auto& plugin : plugins) ASSERT_TRUE(plugin->initialize(app));
    // Attached as "main", the label that call uses for the invoking window, so commands without a
    // label act on this fake.
    component_registry(app).attach_window("main", window);
    // Records addresses instead of opening them, so tests can see which ones got through the
    // opener's checks.
    component_registry(app).set_open_external([this](const std::string& url) -> Status {
      opened.push_back(url);
      return {};
    });
  }
  // A test may leave the folder read-only; it has to go all the same.
  void TearDown() override { chmod(folder.c_str(), 0700); }

  // The JSON answer, or the failure text prefixed with "!".
  std::string call(const std::string& command, const std::string& args_json = "{}") {
    BridgeEndpoint endpoint{&app, "main", "main", loop.outbox};
    handle_bridge_call(endpoint, BridgeMessage{1, command, nlohmann::json::parse(args_json)});
    const auto scripts = loop.drain();
    EXPECT_EQ(scripts.size(), 1u) << command;
    if (scripts.empty()) return "<none>";
    // Every call uses message id 1, so the answer script starts with this prefix and ends in ")".
    // After both are stripped, "true, " introduces the JSON answer, and otherwise the seven
    // characters "false, " precede a JSON string holding the failure.
    const std::string prefix = "window.__TESSELWICK_IPC__.resolve(1, ";
    std::string rest = scripts.back().substr(prefix.size());
    rest.pop_back();
    if (rest.starts_with("true, ")) return rest.substr(6);
    return "!" + nlohmann::json::parse(rest.substr(7)).get<std::string>();
  }
  std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder;
  testing::BridgeApp app;
  Loop loop;
  std::shared_ptr<FakeNativeWindow> window = std::make_shared<FakeNativeWindow>();
  std::vector<std::string> opened;
};

// Loading the same path twice yields the same resource id, 1. get answers [value, present], so it
// gives [null,false] before any set. The file appears only after the first set and is rewritten
// with two-space indentation on each change.
TEST_F(Components, StoreKeepsSettingsInItsFileAndWritesEveryChangeThrough) {
  const std::string rid = call("plugin:store|load", R"({"path":"settings.json"})");
  EXPECT_EQ(rid, "1");
  EXPECT_EQ(call("plugin:store|load", R"({"path":"settings.json","options":{}})"), rid);
  EXPECT_EQ(call("plugin:store|get", R"({"rid":1,"key":"automaticUpdates"})"), "[null,false]");
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  EXPECT_EQ(call("plugin:store|set", R"({"rid":1,"key":"automaticUpdates","value":true})"), "null");
  EXPECT_EQ(file_text(folder / "settings.json"), "{\n  \"automaticUpdates\": true\n}\n");
  EXPECT_EQ(call("plugin:store|set", R"({"rid":1,"key":"automaticUpdates","value":false})"),
            "null");
  EXPECT_EQ(call("plugin:store|get", R"({"rid":1,"key":"automaticUpdates"})"), "[false,true]");
  EXPECT_EQ(file_text(folder / "settings.json"), "{\n  \"automaticUpdates\": false\n}\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // An unknown resource id, a missing value and a string rid are each refused with their
  // page-facing message.
  EXPECT_EQ(call("plugin:store|get", R"({"rid":9,"key":"x"})"), "!resource id 9 is invalid");
  EXPECT_EQ(call("plugin:store|set", R"({"rid":1,"key":"x"})"),
            "!invalid args `value` for command `set`: command set missing required key value");
  EXPECT_EQ(call("plugin:store|get", R"({"rid":"1","key":"x"})"),
            "!invalid args `rid` for command `get`: invalid type: string \"1\", expected u64");
}

TEST_F(Components, StoreRefusesPathsOutsideTheDataFolderAndKeepsDamagedFiles) {
  // Each path escapes the data folder, is empty, names the folder itself or holds a backslash. The
  // expected text decodes the JSON escapes, so the backslash case compares the path as the store
  // received it.
  for (const char* path : {"../settings.json", "/etc/passwd", "", "a/../../b", ".", "x\\\\y"}) {
    EXPECT_EQ(call("plugin:store|load", std::string(R"({"path":")") + path + "\"}"),
              std::string("!The store path \"") +
                  nlohmann::json::parse("\"" + std::string(path) + "\"").get<std::string>() +
                  "\" must name a file inside the application data folder.")
        << path;
  }
  // A file cut off in the middle of a value must be refused and left exactly as written.
  std::ofstream(folder / "damaged.json") << "{\"automaticUpdates\": tru";
  const std::string damaged = call("plugin:store|load", R"({"path":"damaged.json"})");
  EXPECT_TRUE(damaged.starts_with("!The store file ")) << damaged;
  EXPECT_EQ(file_text(folder / "damaged.json"), "{\"automaticUpdates\": tru");

  // A write that fails changes neither the file nor the value read back.
  ASSERT_EQ(call("plugin:store|load", R"({"path":"settings.json"})"), "1");
  ASSERT_EQ(call("plugin:store|set", R"({"rid":1,"key":"k","value":1})"), "null");
  chmod(folder.c_str(), 0500);
  // The folder is now read-only, but root ignores permission bits, so the failing write is only
  // checked for other users; the value read back must still be the old 1.
  if (geteuid() != 0) {
    const std::string failed = call("plugin:store|set", R"({"rid":1,"key":"k","value":2})");
    EXPECT_TRUE(failed.starts_with("!The store file ")) << failed;
    EXPECT_EQ(call("plugin:store|get", R"({"rid":1,"key":"k"})"), "[1,true]");
  }
}

TEST_F(Components, StoreFileThatIsNoRegularFileIsRefusedNamingItAndKept) {
  int path_index = 0;
  // Each case from not_a_file_cases makes an entry that is not a regular file. The refusal must
  // name its full path, and the entry must be left unchanged.
  for (const auto& c : tw::testing::not_a_file_cases()) {
    SCOPED_TRACE(c.what);
    const std::string name = "store-" + std::to_string(++path_index) + ".json";
    c.make(folder / name, kDataFileMaxBytes + 1);
    const std::string refused = call("plugin:store|load", R"({"path":")" + name + "\"}");
    EXPECT_TRUE(refused.starts_with("!The store file \"" + (folder / name).string() +
                                    "\" could not be read: it "))
        << refused;
    EXPECT_TRUE(c.unchanged(folder / name, kDataFileMaxBytes + 1));
  }
}

TEST_F(Components, WindowGeometryAndSizes) {
  EXPECT_EQ(call("plugin:window|outer_size", R"({"label":"main"})"),
            R"({"width":1920,"height":1400})");
  EXPECT_EQ(call("plugin:window|outer_position", R"({"label":"main"})"), R"({"x":-8,"y":40})");
  EXPECT_EQ(call("plugin:window|scale_factor", R"({"label":"main"})"), "1.25");
  // With no label, the command acts on the invoking window "main".
  EXPECT_EQ(
      call("plugin:window|current_monitor"),
      R"({"name":"DP-1","scaleFactor":1.25,"position":{"x":0,"y":0},"size":{"width":2560,"height":1440},"workArea":{"position":{"x":0,"y":0},"size":{"width":2560,"height":1400}}})");
  window->monitor = false;
  EXPECT_EQ(call("plugin:window|current_monitor"), "null");
  EXPECT_EQ(call("plugin:window|outer_size", R"({"label":"settings"})"),
            "!window not found: settings");

  // Logical and physical sizes both reach the window together with their unit.
  EXPECT_EQ(call("plugin:window|set_size",
                 R"({"label":"main","value":{"Logical":{"width":960,"height":712.5}}})"),
            "null");
  EXPECT_EQ(call("plugin:window|set_size",
                 R"({"label":"main","value":{"Physical":{"width":1200,"height":900}}})"),
            "null");
  ASSERT_EQ(window->sizes.size(), 2u);
  EXPECT_EQ(window->sizes[0].height, 712.5);
  EXPECT_TRUE(window->sizes[0].logical);
  EXPECT_FALSE(window->sizes[1].logical);
  // Zero, negative and null dimensions all give the size refusal. The later count check shows that
  // neither these nor the shape errors reached the window.
  for (const char* size : {R"({"width":0,"height":600})", R"({"width":800,"height":-1})",
                           R"({"width":null,"height":600})", R"({"width":800,"height":null})"}) {
    EXPECT_EQ(call("plugin:window|set_size",
                   std::string(R"({"label":"main","value":{"Logical":)") + size + "}}"),
              "!The window size must be finite and positive.")
        << size;
  }
  const std::string shape = call("plugin:window|set_size",
                                 R"({"label":"main","value":{"Inner":{"width":1,"height":1}}})");
  EXPECT_TRUE(shape.starts_with("!invalid args `value` for command `set_size`")) << shape;
  EXPECT_EQ(
      call("plugin:window|set_size", R"({"label":"main"})"),
      "!invalid args `value` for command `set_size`: command set_size missing required key value");
  EXPECT_EQ(window->sizes.size(), 2u);

  // Both commands reach the fake exactly once and answer null.
  EXPECT_EQ(call("plugin:window|start_dragging"), "null");
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), "null");
  EXPECT_EQ(window->drags, 1);
  EXPECT_EQ(window->toggles, 1);
}

// Listener ids follow registration order, 1 then 2. Emitting blur on "main" reaches nobody because
// that listener targets "other", so only the focus message, sent through channel 3, is evaluated.
TEST_F(Components, WindowEventsReachTheirListenersUntilUnlistened) {
  const std::string focus = call(
      "plugin:event|listen",
      R"({"event":"vorra://focus","target":{"kind":"Window","label":"main"},"handler":{"__channel__":3}})");
  const std::string blur = call(
      "plugin:event|listen",
      R"({"event":"vorra://blur","target":{"kind":"Window","label":"other"},"handler":{"__channel__":4}})");
  EXPECT_EQ(focus, "1");
  EXPECT_EQ(blur, "2");
  auto& registry = component_registry(app);
  registry.emit_window_event("main", kFocusEvent, nullptr);
  registry.emit_window_event("main", kBlurEvent, nullptr);
  EXPECT_EQ(
      loop.drain(),
      std::vector<std::string>{
          R"(window.__TESSELWICK_IPC__.emit(3, {"event":"vorra://focus","id":1,"payload":null}))"});
  // After unlisten, the same emit produces no script.
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"vorra://focus","eventId":1})"), "null");
  registry.emit_window_event("main", kFocusEvent, nullptr);
  EXPECT_TRUE(loop.drain().empty());

  // A space is not allowed in event names, and a handler must be a channel object, not a bare
  // number.
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"bad event","handler":{"__channel__":5}})"),
            "!Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"vorra://focus","handler":5})"),
            "!invalid args `handler` for command `listen`: expected a channel, found integer `5`");

  // A reloaded page's listeners are gone with it.
  ASSERT_EQ(
      call("plugin:event|listen",
           R"({"event":"vorra://focus","target":{"kind":"Any"},"handler":{"__channel__":6}})"),
      "3");
  // After new_document the earlier document's channels are no longer open, so the emit drops
  // listener 3 instead of sending to it.
  loop.outbox->new_document();
  registry.emit_window_event("main", kFocusEvent, nullptr);
  EXPECT_TRUE(loop.drain().empty());
}

TEST_F(Components, OpenerAndProcess) {
  // Only the https and mailto addresses reach the recorder; a file address and a request to open
  // with a named application are refused.
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://tesselwick.com/privacy"})"), "null");
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"mailto:a@example.com","with":null})"),
            "null");
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
            "!Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(
      call("plugin:opener|open_url", R"({"url":"https://tesselwick.com/terms","with":"firefox"})"),
      "!Not allowed to open url https://tesselwick.com/terms with firefox");
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://tesselwick.com/privacy", "mailto:a@example.com"}));

  // A string exit code is refused before anything exits; a numeric one is recorded as an exit.
  EXPECT_EQ(call("plugin:process|exit", R"({"code":"0"})"),
            "!invalid args `code` for command `exit`: invalid type: string \"0\", expected i32");
  EXPECT_TRUE(app.inner.exits.empty());
  EXPECT_EQ(call("plugin:process|exit", R"({"code":0})"), "null");
  EXPECT_EQ(app.inner.exits, std::vector<int>{0});
  // restart answers null and is logged by the fake application.
  EXPECT_EQ(call("plugin:process|restart"), "null");
  EXPECT_EQ(app.inner.log, std::vector<std::string>{"restart"});
  // Admitted but not provided.
  EXPECT_EQ(call("plugin:store|clear", R"({"rid":1})"), "!Command plugin:store|clear not found");
}

}  // namespace
}  // namespace tw::runtime
