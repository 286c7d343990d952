/*
 * Checks the platform-independent start-at-sign-in logic against an in-memory registry: the fake
 * manager writes the unquoted plug-in form under one fixed name, and the fake store writes the
 * application form. Both append to a shared call log, and any one operation can be made to fail by
 * name. The cases show when the answer is on, the order of calls when turning on and off, and
 * which failures undo the enable.
 */
#include "app/shell/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tw::shell {
namespace {

using ::testing::ElementsAre;

// A registry in memory: the manager writes the plug-in form, the store the application form.
struct FakeRegistry {
  std::map<std::string, std::string> values;
  bool switched_off = false;
  std::vector<std::string> log;
  std::string failing;  // operation that fails
};

class FakeManager final : public StartAtSignInManager {
 public:
  explicit FakeManager(FakeRegistry& r) : r_(r) {}
  Result<bool> is_enabled() override {
    r_.log.push_back("is_enabled");
    if (r_.failing == "is_enabled") return make_error("is_enabled failed");
    // Enabled means the value exists and the switched-off flag is clear, whatever its data.
    return r_.values.count("Tesselwick") != 0 && !r_.switched_off;
  }
  Status enable() override {
    r_.log.push_back("enable");
    if (r_.failing == "enable") return make_error("enable failed");
    // Enable overwrites any value with the plug-in form and clears the switched-off flag.
    r_.values["Tesselwick"] = "/opt/app --open-at-login";
    r_.switched_off = false;
    return {};
  }
  Status disable() override {
    r_.log.push_back("disable");
    // A missing value fails with the same text, so turning off twice returns an error.
    if (r_.failing == "disable" || r_.values.erase("Tesselwick") == 0) {
      return make_error("The system cannot find the file specified. (os error 2)");
    }
    return {};
  }

 private:
  FakeRegistry& r_;
};

class FakeStore final : public StartEntryStore {
 public:
  explicit FakeStore(FakeRegistry& r) : r_(r) {}
  Result<std::optional<std::string>> read(const std::string& name) override {
    r_.log.push_back("read");
    if (r_.failing == "read") return make_error("read failed");
    const auto it = r_.values.find(name);
    if (it == r_.values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const std::string& name, const std::string& data) override {
    r_.log.push_back("write");
    if (r_.failing == "write") return make_error("write failed");
    r_.values[name] = data;
    return {};
  }

 private:
  FakeRegistry& r_;
};

struct Fixture {
  FakeRegistry registry;
  FakeManager manager{registry};
  FakeStore store{registry};
  StartAtSignIn parts() {
    StartAtSignIn p;
    p.manager = &manager;
    p.store = &store;
    p.product_name = "Tesselwick";
    p.executable = [this]() -> Result<std::string> {
      if (registry.failing == "executable") return make_error("no executable path");
      return std::string("/opt/app");
    };
    // The form only adds quotes, so "/opt/app" --open-at-login is the one data that can read as
    // on.
    p.form = [](const std::string& path) -> Result<std::string> {
      return "\"" + path + "\" --open-at-login";
    };
    return p;
  }
};

TEST(OpenAtLogin, OnOnlyWhenEnabledAndTheDataIsExactlyTheApplicationForm) {
  // Each stored value is tried with the flag clear; only the exact application form reads as on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"/opt/app --open-at-login", false},        // the plug-in's form
      {"\"/opt/other\" --open-at-login", false},  // another executable
      {"\"/OPT/APP\" --open-at-login", false},    // letter case counts
      {"\"/opt/app\" --open-at-login ", false},   // nothing is trimmed
      {"\"/opt/app\" --open-at-login", true},
  };
  for (const auto& [stored, on] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    Fixture f;
    if (stored) f.registry.values["Tesselwick"] = *stored;
    auto answer = get_open_at_login(f.parts());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, on);
  }
  // The exact data with the switched-off flag set still reads as off.
  Fixture off;
  off.registry.values["Tesselwick"] = "\"/opt/app\" --open-at-login";
  off.registry.switched_off = true;
  EXPECT_FALSE(*get_open_at_login(off.parts()));
}

TEST(OpenAtLogin, TurningOnWritesBothFormsAndReadsBack) {
  Fixture f;
  f.registry.values["Tesselwick"] = "\"/opt/old\" --open-at-login";
  f.registry.switched_off = true;
  auto on = set_open_at_login(f.parts(), true);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_EQ(f.registry.values["Tesselwick"], "\"/opt/app\" --open-at-login");
  // The answer comes from a fresh get after enable and write, which calls is_enabled and then
  // read.
  EXPECT_THAT(f.registry.log, ElementsAre("enable", "write", "is_enabled", "read"));

  f.registry.log.clear();
  auto off = set_open_at_login(f.parts(), false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_TRUE(f.registry.values.empty());
  // The false from is_enabled ends the get before the store is read.
  EXPECT_THAT(f.registry.log, ElementsAre("disable", "is_enabled"));

  // The fake's disable finds no value this time and fails.
  auto again = set_open_at_login(f.parts(), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "The system cannot find the file specified. (os error 2)");
}

TEST(OpenAtLogin, FailuresGiveTheirTextAndUndoTheEnable) {
  struct Case {
    std::string failing;
    bool enabled;
    std::vector<std::string> log;
    std::string message;
  };
  // A missing executable undoes the enable before any write; read and is_enabled fail after the
  // write, so no disable follows them.
  const Case cases[] = {
      {"enable", true, {"enable"}, "enable failed"},
      {"executable", true, {"enable", "disable"}, "no executable path"},
      {"write", true, {"enable", "write", "disable"}, "write failed"},
      {"read", true, {"enable", "write", "is_enabled", "read"}, "read failed"},
      {"is_enabled", true, {"enable", "write", "is_enabled"}, "is_enabled failed"},
      {"disable", false, {"disable"}, "The system cannot find the file specified. (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    // Each case starts with a value so that disable succeeds unless it is the operation told to
    // fail.
    f.registry.values["Tesselwick"] = "x";
    f.registry.failing = c.failing;
    auto answer = set_open_at_login(f.parts(), c.enabled);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(f.registry.log, c.log);
  }
  // Reading fails on the executable's path even when the entry is off.
  Fixture f;
  f.registry.failing = "executable";
  // No value exists, yet the failure surfaces because the entry is built before the enabled answer
  // is checked.
  auto answer = get_open_at_login(f.parts());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "no executable path");
}

}  // namespace
}  // namespace tw::shell
