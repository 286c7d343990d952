// The real tesselwick_app as a desktop application: a private X display with openbox, a private
// session bus, and temporary home, configuration, data and runtime folders for every launch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/app_under_test.h"
#include "tests/support/session_bus.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tw::testing::wait_until;

constexpr const char* kAppPath = TESSELWICK_APP_PATH;
constexpr const char* kCtlPath = TESSELWICKCTL_PATH;
constexpr const char* kIdentifier = "com.tesselwick.vorra";
constexpr const char* kSetupFailure = "Failed to setup app: error encountered during setup hook: ";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Runs a command line through the shell (test tools only, fixed words) and returns its output.
struct Output {
  int exit_code = -1;
  std::string text;
};
Output capture(const std::string& command) {
  Output out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out.text += buffer.data();
  const int status = pclose(pipe);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// One user's folders; each launch environment is private to its test.
class Folders : public tw::testing::AppFolders {
 public:
  fs::path data() const { return data_home() / kIdentifier; }
  fs::path guard_socket() const {
    return runtime() / (std::string("tesselwick-") + kIdentifier + ".sock");
  }
};

class Launch : public tw::testing::AppUnderTest {
 public:
  Launch(const Folders& folders, const std::vector<std::string>& arguments,
         std::optional<std::string> bus_address = std::nullopt, const fs::path& cwd = "/")
      : AppUnderTest(kAppPath, folders,
                     {arguments,
                      tw::testing::app_environment(
                          folders, std::getenv("DISPLAY"),
                          bus_address.value_or(std::getenv("DBUS_SESSION_BUS_ADDRESS"))),
                      cwd}),
        folders_(folders) {}

  std::string tray_name() const {
    return "org.kde.StatusNotifierItem-" + std::to_string(pid()) + "-1";
  }

  bool bridge_answers() const {
    const auto r = capture("TESSELWICK_BRIDGE_SOCKET=" + folders_.control_socket(pid()).string() +
                           " " + kCtlPath + " bridge status --json");
    return r.exit_code == 0;
  }
  bool tray_on_bus() const {
    const auto names = capture(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames");
    return names.text.find("'" + tray_name() + "'") != std::string::npos;
  }
  // Set-up has run to its end: the tray is built last.
  bool ready() const { return tray_on_bus() && bridge_answers(); }

  Output item(const std::string& method, const std::string& arguments = "") const {
    return capture("gdbus call --session --dest " + tray_name() +
                   " --object-path /StatusNotifierItem --method " + method + " -- " + arguments);
  }
  Output menu(const std::string& method, const std::string& arguments) const {
    return capture("gdbus call --session --dest " + tray_name() +
                   " --object-path /MenuBar --method " + "com.canonical.dbusmenu." + method +
                   " -- " + arguments);
  }

  // Standard error but the update check's line: the release build's update endpoint is out of
  // the tests' reach, so its check fails and says so.
  std::string err_but_update_check() const {
    std::istringstream lines(err());
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Tesselwick could not check for updates: ")) kept += line + "\n";
    }
    return kept;
  }

  // The top-level window titled "Tesselwick" of this process.
  std::string window() const {
    const auto found =
        capture("xdotool search --all --pid " + std::to_string(pid()) + " --name '^Tesselwick$'");
    std::istringstream lines(found.text);
    std::string id, last;
    while (lines >> id) last = id;
    return last;
  }

 private:
  const Folders& folders_;
};

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) found.push_back(std::stoi(name));
  }
  return found;
}

bool viewable(const std::string& window) {
  return capture("xwininfo -id " + window).text.find("Map State: IsViewable") != std::string::npos;
}
bool active(const std::string& window) {
  const auto r = capture("xdotool getactivewindow");
  return r.exit_code == 0 && std::stoul(r.text) == std::stoul(window);
}
std::string wm_state(const std::string& window) {
  return capture("xprop -id " + window + " _NET_WM_STATE").text;
}
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometry(const std::string& window) {
  const std::string info = capture("xwininfo -id " + window).text;
  auto field = [&](const std::string& name) {
    std::smatch m;
    std::regex re(name + ":\\s+(-?\\d+)");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
          field("Height")};
}

// Client windows bottom to top, as the window manager stacks them.
std::vector<unsigned long> stacking() {
  const std::string text = capture("xprop -root _NET_CLIENT_LIST_STACKING").text;
  std::vector<unsigned long> ids;
  static const std::regex id("0x[0-9a-f]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
       ++it) {
    ids.push_back(std::stoul(it->str(), nullptr, 16));
  }
  return ids;
}
bool on_top(const std::string& window) {
  const auto ids = stacking();
  return !ids.empty() && ids.back() == std::stoul(window);
}
// Shown means visible, in front of every other window and focused.
bool in_front(const std::string& window) {
  return viewable(window) && active(window) && on_top(window);
}

// The window's pixels as rows of RGB.
struct Pixels {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};
Pixels photograph(const std::string& window) {
  Pixels shot;
  const Geometry g = geometry(window);
  shot.width = g.width;
  shot.height = g.height;
  FILE* pipe = popen(("import -window " + window + " -depth 8 rgb:- 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return shot;
  std::array<char, 65536> buffer{};
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    shot.rgb.append(buffer.data(), n);
  }
  pclose(pipe);
  if (shot.rgb.size() != static_cast<std::size_t>(g.width) * g.height * 3) shot.rgb.clear();
  return shot;
}

// The Access tab's computer-use row: a green "Ready" badge and no red error line.
bool access_shows_ready(const std::string& window) {
  const Pixels shot = photograph(window);
  if (shot.rgb.empty()) return false;
  int green_top = shot.height;
  bool red = false;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const auto [r, g, b] = shot.at(x, y);
      if (g > r + 12 && g > b + 6) green_top = std::min(green_top, y);
      if (r > 150 && r > g + 80 && r > b + 80) red = true;
    }
  }
  // The computer-use row sits in the upper half; the system-access badges lie below it.
  return !red && green_top < shot.height / 2 + 20;
}

// Opens the Access tab the way a user would: a click on Account, then the right arrow key. The
// first change of tab fits the window below its configured 680 pixels; until the page has
// opened, the click and the key find only the splash and are tried again.
bool open_access_tab(const std::string& window) {
  return wait_until(
      [&] {
        capture("xdotool mousemove --window " + window + " 126 115 click 1 key Right");
        return wait_until([&] { return geometry(window).height != 680; }, 2);
      },
      60);
}

// A plain X client to take the focus away.
void focus_elsewhere(tw::testing::XDisplay& display) {
  static int count = 0;
  const std::string title = "elsewhere-" + std::to_string(++count);
  display.spawn({"xterm", "-title", title, "-e", "sleep", "600"});
  // Bounds for a loaded machine: the waits end at the event, long before these.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = capture("xdotool getactivewindow getwindowname");
        return r.text == title + "\n";
      },
      60));
}

class ShellEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new tw::testing::XDisplay(true);
    bus_ = new tw::testing::SessionBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
  }
  static tw::testing::XDisplay* display_;
  static tw::testing::SessionBus* bus_;
  Folders folders_;
};

tw::testing::XDisplay* ShellEndToEnd::display_ = nullptr;
tw::testing::SessionBus* ShellEndToEnd::bus_ = nullptr;

TEST_F(ShellEndToEnd, StartUpCreatesTheDataFilesServesTheBridgeAndShowsWindowMain) {
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();

  // The connector identity and the SSH host key, private to the user.
  const auto connector = nlohmann::json::parse(read_file(folders_.data() / "connector.json"));
  EXPECT_THAT(connector["id"].get<std::string>(), ::testing::StartsWith("connector-"));
  EXPECT_EQ(connector["enabled"], false);
  EXPECT_TRUE(connector["ownerUserId"].is_null());
  EXPECT_TRUE(fs::is_regular_file(folders_.data() / "ssh-server-ed25519"));
  // The web view's profile lives in the data directory, which only the user may enter, so that
  // the web view's own files are out of others' reach too.
  EXPECT_TRUE(fs::is_directory(folders_.data() / "webview"));
  EXPECT_EQ(mode_of(folders_.data()), 0700u);
  EXPECT_EQ(mode_of(folders_.data() / "webview"), 0700u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(folders_.control_socket(app.pid()))));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folders_.guard_socket())));

  // Window "main": 960 by 680, centred on the 1920x1080 screen, focused.
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = app.window()).empty() && viewable(window); }));
  const Geometry g = geometry(window);
  EXPECT_EQ(g.width, 960);
  EXPECT_EQ(g.height, 680);
  EXPECT_NEAR(g.x + g.width / 2, 960, 4);
  EXPECT_NEAR(g.y + g.height / 2, 540, 40);  // the title bar shifts it down
  EXPECT_THAT(capture("xprop -id " + window + " WM_NORMAL_HINTS").text,
              HasSubstr("minimum size: 760 by 560"));
  EXPECT_TRUE(wait_until([&] { return active(window); }));

  // The tray item with its fixed properties, and the one-item menu.
  const std::string item =
      app.item("org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem").text;
  EXPECT_THAT(item, HasSubstr("'Id': <'tesselwick'>"));
  EXPECT_THAT(item, HasSubstr("'ToolTip': <('', @a(iiay) [], 'Tesselwick', '')>"));
  EXPECT_THAT(item, HasSubstr("'ItemIsMenu': <false>"));
  EXPECT_THAT(item, HasSubstr("'Menu': <objectpath '/MenuBar'>"));
  EXPECT_THAT(item, HasSubstr("'IconPixmap': <[(44, 44, [byte "));
  const auto introspection = capture("gdbus introspect --session --dest " + app.tray_name() +
                                     " --object-path /StatusNotifierItem");
  for (const char* method : {"Activate(", "ContextMenu(", "SecondaryActivate("}) {
    EXPECT_THAT(introspection.text, HasSubstr(method));
  }
  EXPECT_EQ(app.menu("GetLayout", "0 -1 '@as []'").text,
            "(uint32 1, (0, {'children-display': <'submenu'>}, [<(1, {'type': <'standard'>, "
            "'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))\n");

  app.signal(SIGTERM);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(app.err_but_update_check(), "");
  EXPECT_EQ(app.out(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.control_socket(app.pid()))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.guard_socket())));
}

TEST_F(ShellEndToEnd, AnEarlierDataFolderIsMadePrivateAndLeftoverTemporariesGo) {
  // As an earlier version left it: opened up by the web view, and a crash's temporary inside.
  const std::string leftover = "tmp-0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1";
  fs::create_directories(folders_.data() / "webview");
  chmod(folders_.data().c_str(), 0755);
  chmod((folders_.data() / "webview").c_str(), 0755);
  std::ofstream(folders_.data() / leftover);
  std::ofstream(folders_.data() / "tmp-notes") << "not ours";

  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 60)) << app.err();
  EXPECT_EQ(mode_of(folders_.data()), 0700u);
  EXPECT_EQ(mode_of(folders_.data() / "webview"), 0700u);
  EXPECT_FALSE(fs::exists(folders_.data() / leftover));
  EXPECT_EQ(read_file(folders_.data() / "tmp-notes"), "not ours");
  app.signal(SIGTERM);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(app.err_but_update_check(), "");
}

TEST_F(ShellEndToEnd, SecondLaunchShowsTheRunningWindowAndExitsZero) {
  Launch first(folders_, {});
  ASSERT_TRUE(wait_until([&] { return first.ready(); }, 30)) << first.err();
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = first.window()).empty() && viewable(window); }));

  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> arguments;
  };
  // Another window is in front and has the focus, except in the last case.
  const std::vector<Case> cases = {
      {"hidden",
       [&] {
         capture("xdotool windowunmap --sync " + window);
         focus_elsewhere(*display_);
       },
       {}},
      {"minimised",
       [&] {
         capture("xdotool windowminimize --sync " + window);
         focus_elsewhere(*display_);
       },
       {"--open-at-login"}},
      {"behind another window", [&] { focus_elsewhere(*display_); }, {"extra", "arguments"}},
      {"already in front", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Launch second(folders_, c.arguments, std::nullopt, folders_.root());
    // A second program's start-up is what a loaded machine slows most.
    EXPECT_EQ(second.exit_code(120), 0);
    EXPECT_EQ(second.err(), "");
    // It ended before it made a window, a tray item or a bridge of its own.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.control_socket(second.pid()))));
    EXPECT_FALSE(second.tray_on_bus());
    // In front, and then no longer kept above: the last of the shell's steps lands last.
    EXPECT_TRUE(wait_until(
        [&] {
          return in_front(window) &&
                 wm_state(window).find("_NET_WM_STATE_ABOVE") == std::string::npos;
        },
        60));
    EXPECT_THAT(wm_state(window), Not(HasSubstr("_NET_WM_STATE_HIDDEN")));
  }
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.window(), window);
}

TEST_F(ShellEndToEnd, ClosingHidesTheWindowAndTheTrayBringsItBack) {
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = app.window()).empty() && active(window); }));

  // Alt+F4 is openbox's close: a close request, not a destruction. Just after start-up the main
  // loop may still be loading the page, which a sanitizer build on a loaded machine stretches
  // past 10 s, and a suite beside this one on the display may take the focus between the
  // activation and the key: while the window stays mapped, the request goes again.
  bool hidden = false;
  for (int attempt = 0; attempt < 6 && !hidden; ++attempt) {
    if (viewable(window)) {
      capture("timeout 10 xdotool windowactivate --sync " + window +
              " key --clearmodifiers alt+F4");
    }
    hidden = wait_until([&] { return !viewable(window); }, 10);
  }
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.window(), window);  // the same window, only unmapped
  EXPECT_TRUE(app.tray_on_bus());
  EXPECT_TRUE(app.bridge_answers());

  // Only the release of the left button (Activate) shows it; the others leave it hidden.
  EXPECT_EQ(app.item("org.kde.StatusNotifierItem.SecondaryActivate", "5 5").exit_code, 0);
  EXPECT_EQ(app.item("org.kde.StatusNotifierItem.Scroll", "1 vertical").exit_code, 0);
  EXPECT_FALSE(wait_until([&] { return viewable(window); }, 1));
  // Activate brings it in front of the window that has the focus, hidden or visible.
  for (const char* state : {"hidden", "visible behind another window"}) {
    SCOPED_TRACE(state);
    focus_elsewhere(*display_);
    EXPECT_EQ(app.item("org.kde.StatusNotifierItem.Activate", "5 5").exit_code, 0);
    // In front, and then no longer kept above: the last of the shell's steps lands last.
    EXPECT_TRUE(wait_until(
        [&] {
          return in_front(window) &&
                 wm_state(window).find("_NET_WM_STATE_ABOVE") == std::string::npos;
        },
        60));
  }

  // The right button opens the menu at the pointer and leaves the window alone.
  EXPECT_EQ(app.item("org.kde.StatusNotifierItem.ContextMenu", "300 200").exit_code, 0);
  EXPECT_TRUE(wait_until([&] {
    const auto shown = capture("xdotool search --all --onlyvisible --pid " +
                               std::to_string(app.pid()) + " --name '^tesselwick_app$'");
    return shown.exit_code == 0 && !shown.text.empty();
  }));
  capture("xdotool key Escape");

  app.signal(SIGTERM);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(app.err_but_update_check(), "");
}

// The README's road: scripts/run-app.sh builds into build/ and runs the program from there.
TEST_F(ShellEndToEnd, TheProgramRunAsTheReadmeSaysFindsItsClientAndTheProbeIsReady) {
  const fs::path app_path(kAppPath);
  const std::string script = read_file(fs::path(TESSELWICK_SOURCE_DIR) / "scripts/run-app.sh");
  const fs::path from_build = fs::relative(app_path, TESSELWICK_BUILD_DIR);
  EXPECT_THAT(script, HasSubstr("exec build/" + from_build.string() + " \"$@\"\n"));
  EXPECT_EQ(fs::path(kCtlPath).parent_path(), app_path.parent_path());

  // No client on PATH and no hint where it is: only the one beside the program can answer.
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = app.window()).empty() && active(window); }));
  ASSERT_TRUE(open_access_tab(window));
  EXPECT_TRUE(wait_until([&] { return access_shows_ready(window); }, 30));

  app.signal(SIGTERM);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(app.err_but_update_check(), "");
}

// The README's export of the control socket, with the user's runtime folder and without one.
// The README's lines that point the client at a program's socket, from `folder=` on.
std::string readme_socket_recipe() {
  const std::string readme = read_file(fs::path(TESSELWICK_SOURCE_DIR) / "README.md");
  const auto start = readme.find("\nfolder=");
  const auto end = readme.find("\nbuild/bin/tesselwickctl", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + 1, end - start);
}

// A line of `recipe` holding `text` (empty when none does).
std::string line_with(const std::string& recipe, const std::string& text) {
  std::istringstream lines(recipe);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// Both of the README's ways name this program's socket, with other programs of the user up:
// the newest socket in the user's folder, and the one of the program the recipe starts itself.
TEST_F(ShellEndToEnd, TheReadmesSocketRecipeNamesThisProgramsSocket) {
  const std::string recipe = readme_socket_recipe();
  const std::string folder_line = line_with(recipe, "folder=");
  const std::string newest = line_with(recipe, "export TESSELWICK_BRIDGE_SOCKET=$(ls -t");
  const std::string started = line_with(recipe, "build/bin/tesselwick_app &");
  const std::string until = line_with(recipe, "until ");
  ASSERT_FALSE(folder_line.empty() || newest.empty() || started.empty() || until.empty()) << recipe;
  const fs::path script = folders_.root() / "recipe.sh";
  const auto run = [&](const std::string& body, const std::string& env) {
    // The program a recipe started ends with the script, however the script ends.
    std::ofstream(script) << "trap 'if [ -n \"$!\" ]; then kill \"$!\"; wait \"$!\"; fi' EXIT\n"
                          << "set -e\n"
                          << folder_line << "\n"
                          << body << "printf '%s ' \"$TESSELWICK_BRIDGE_SOCKET\"\n"
                          << kCtlPath << " bridge status --json >/dev/null && echo answers\n";
    return capture("env -i PATH=/usr/bin:/bin " + env + " bash " + script.string() + " 2>&1").text;
  };
  std::string env;
  for (const auto& entry : tw::testing::app_environment(folders_, std::getenv("DISPLAY"),
                                                        std::getenv("DBUS_SESSION_BUS_ADDRESS"))) {
    env += "'" + entry + "' ";
  }

  // The folder without a runtime folder of the session's.
  const std::string fallback = "/tmp/tesselwick-" + std::to_string(::getuid());
  std::ofstream(folders_.root() / "folder.sh") << folder_line << "\nprintf '%s' \"$folder\"\n";
  const std::string folder_script = "bash " + (folders_.root() / "folder.sh").string();
  EXPECT_EQ(capture("env -u XDG_RUNTIME_DIR " + folder_script).text, fallback);
  EXPECT_EQ(capture("env XDG_RUNTIME_DIR= " + folder_script).text, fallback);

  // An older program's socket lies in the folder as well.
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
  const fs::path older = folders_.runtime() / "tesselwick-control-1";
  std::ofstream(older) << "";
  fs::last_write_time(
      older, fs::last_write_time(folders_.control_socket(app.pid())) - std::chrono::hours(1));
  EXPECT_EQ(run(newest + "\n", env), folders_.control_socket(app.pid()).string() + " answers\n");
  app.signal(SIGTERM);
  ASSERT_EQ(app.exit_code(), 0);

  // The program it starts, whose socket comes a moment later; the script ends it again.
  std::string start_here = started;
  start_here.replace(start_here.find("build/bin/tesselwick_app"), 24,
                     std::string(kAppPath) + " >/dev/null 2>&1");
  const std::string out = run(start_here + "\ntimeout 30 bash -c '" + until + "'\n", env);
  const std::string prefix = (folders_.runtime() / "tesselwick-control-").string();
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  EXPECT_TRUE(out.ends_with(" answers\n")) << out;
  EXPECT_NE(out, older.string() + " answers\n");
}

TEST_F(ShellEndToEnd, ChangingTabsKeepsTheWidthAndFitsTheHeight) {
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = app.window()).empty() && active(window); }));
  const Geometry start = geometry(window);
  ASSERT_EQ(start.width, 960);
  ASSERT_TRUE(open_access_tab(window));

  // Every page here is shorter than the window's minimum height, so each fit ends there.
  for (int change = 1; change <= 10; ++change) {
    SCOPED_TRACE("tab change " + std::to_string(change));
    if (change > 1) capture("xdotool key Right");
    EXPECT_TRUE(wait_until([&] { return geometry(window).height == 560; }));
    EXPECT_FALSE(wait_until([&] { return geometry(window).width != start.width; }, 1));
  }
  const Geometry end = geometry(window);
  EXPECT_EQ(end.width, 960);
  EXPECT_EQ(end.height, 560);

  app.signal(SIGTERM);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(ShellEndToEnd, OnlyTheExactOpenAtLoginArgumentStartsHidden) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--open-at-login"}, true},  {{"first", "--open-at-login", "last"}, true},
      {{"--Open-at-login"}, false}, {{"--open-at-login=1"}, false},
      {{"-open-at-login"}, false},  {{"--open-at-login "}, false},
  };
  for (const auto& [arguments, hidden] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    Folders folders;
    Launch app(folders, arguments);
    ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = app.window()).empty(); }));
    if (hidden) {
      EXPECT_FALSE(wait_until([&] { return viewable(window); }, 1));
    } else {
      EXPECT_TRUE(wait_until([&] { return viewable(window); }));
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(app.err_but_update_check(), "");
  }
}

TEST_F(ShellEndToEnd, QuitFromTheTrayMenuEndsWithZeroAndRemovesTheSockets) {
  Launch app(folders_, {});
  ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();

  // Other events of the item, and items that do not exist, change nothing.
  EXPECT_EQ(app.menu("Event", "1 hovered '<\"\">' 0").exit_code, 0);
  EXPECT_EQ(app.menu("Event", "0 clicked '<\"\">' 0").exit_code, 0);
  EXPECT_EQ(app.menu("AboutToShow", "0").text, "(false,)\n");
  // Each of the menu's other methods reaches its own answer.
  const std::vector<std::array<std::string, 3>> answers = {
      {"AboutToShowGroup", "'@ai [1]'", "(@ai [], @ai [])\n"},
      {"GetGroupProperties", "'@ai [1]' \"['label']\"", "([(1, {'label': <'Quit'>})],)\n"},
      {"GetProperty", "1 label", "(<'Quit'>,)\n"},
  };
  for (const auto& [method, arguments, text] : answers) {
    SCOPED_TRACE(method);
    EXPECT_EQ(app.menu(method, arguments).text, text);
  }
  EXPECT_NE(app.menu("GetProperty", "2 label").exit_code, 0);
  EXPECT_FALSE(wait_until([&] { return !app.running(); }, 1));

  const std::vector<pid_t> children = children_of(app.pid());
  EXPECT_EQ(app.menu("Event", "1 clicked '<\"\">' 0").exit_code, 0);
  EXPECT_EQ(app.exit_code(), 0);
  // Every background thread ended in time (none is named on standard error), and nothing the
  // application started outlives it.
  EXPECT_EQ(app.err_but_update_check(), "");
  for (const pid_t child : children) {
    EXPECT_TRUE(wait_until([&] { return kill(child, 0) != 0; })) << child;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.control_socket(app.pid()))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.guard_socket())));
  EXPECT_FALSE(app.tray_on_bus());

  // The guard is free again: the next launch is a first one.
  Launch next(folders_, {});
  EXPECT_TRUE(wait_until([&] { return next.ready(); }, 30)) << next.err();
  EXPECT_EQ(next.menu("EventGroup", "'[(1, \"clicked\", <\"\">, 0)]'").exit_code, 0);
  EXPECT_EQ(next.exit_code(), 0);
}

TEST_F(ShellEndToEnd, AFailingSetUpStepEndsStartUpWithItsText) {
  struct Case {
    const char* name;
    std::function<void(const Folders&)> prepare;
    std::optional<std::string> bus;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unreadable connector.json",
       [](const Folders& f) { fs::create_directories(f.data() / "connector.json"); }, std::nullopt,
       "Could not read {data}/connector.json: Is a directory (os error 21)"},
      {"connector.json a named pipe",
       [](const Folders& f) {
         fs::create_directories(f.data());
         mkfifo((f.data() / "connector.json").c_str(), 0600);
       },
       std::nullopt,
       "Could not read {data}/connector.json: it is a named pipe, not a regular file."},
      {"invalid connector.json",
       [](const Folders& f) {
         fs::create_directories(f.data());
         std::ofstream(f.data() / "connector.json")
             << R"({"id":"robot-1","ownerUserId":null,"enabled":false})";
       },
       std::nullopt, "Invalid connector state: id must start with connector-."},
      {"no session bus for the tray", [](const Folders&) {},
       std::string("unix:path=/nonexistent/bus"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    c.prepare(folders);
    Launch app(folders, {}, c.bus);
    EXPECT_EQ(app.exit_code(), 1);
    if (c.message.empty()) {
      EXPECT_THAT(app.err(), ::testing::StartsWith(std::string(kSetupFailure) +
                                                   "The tray icon could not be created: "));
    } else {
      std::string message = c.message;
      if (const auto at = message.find("{data}"); at != std::string::npos) {
        message.replace(at, 6, folders.data().string());
      }
      EXPECT_EQ(app.err(), kSetupFailure + message + "\n");
      EXPECT_FALSE(fs::exists(folders.data() / "ssh-server-ed25519"));
    }
    EXPECT_FALSE(app.tray_on_bus());
    // What set-up had started is taken down on the way out.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.control_socket(app.pid()))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.guard_socket())));
  }
}

// The page shows its error view for a settings file it cannot read; standard error says which
// file and why, and the file stays as it was.
TEST_F(ShellEndToEnd, ADamagedSettingsFileIsNamedOnStandardErrorAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> unchanged;
    std::string cause;
  };
  const auto file_holding = [](std::string content) {
    return std::pair{
        [content](const fs::path& p) { std::ofstream(p, std::ios::binary) << content; },
        [content](const fs::path& p) { return read_file(p) == content; }};
  };
  const auto [truncated, truncated_kept] = file_holding("{\"automaticUpdates\": tr");
  const auto [not_utf8, not_utf8_kept] =
      file_holding("{\"automaticUpdates\": true, \"name\": \"\xff\xfe\"}\n");
  std::vector<Case> cases = {
      {"truncated", truncated, truncated_kept, "does not hold a JSON object."},
      {"not UTF-8", not_utf8, not_utf8_kept, "does not hold a JSON object."},
      {"a named pipe", [](const fs::path& p) { mkfifo(p.c_str(), 0600); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); },
       "could not be read: it is a named pipe, not a regular file."},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); },
       "could not be read: Is a directory (os error 21)"},
  };
  // Root reads every file, so only another user meets a file that is not theirs to read.
  if (::geteuid() != 0) {
    cases.push_back({"not readable by this user",
                     [](const fs::path& p) {
                       std::ofstream(p) << "{}";
                       chmod(p.c_str(), 0);
                     },
                     [](const fs::path& p) { return mode_of(p) == 0; },
                     "could not be read: Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    const fs::path settings = folders.data() / "settings.json";
    fs::create_directories(folders.data());
    c.make(settings);
    Launch app(folders, {});
    const std::string line = "Tesselwick settings could not be read: The store file \"" +
                             settings.string() + "\" " + c.cause + "\n";
    ASSERT_TRUE(wait_until([&] { return app.ready(); }, 30)) << app.err();
    // The page asks for its settings as it loads, which set-up has let start by now; a loaded
    // sanitizer build takes seconds more, not a minute. The first case without its line ends
    // the test.
    ASSERT_TRUE(wait_until([&] { return app.err().find(line) != std::string::npos; }, 20))
        << app.err();
    app.signal(SIGTERM);
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(app.err(), line);
    EXPECT_TRUE(c.unchanged(settings));
  }
}

}  // namespace
