// The XDG autostart entry on real files in a temporary configuration folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/autostart.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a fresh temporary folder, so each test works on its own entry file
// with the real manager and store for the running test binary.
class AutostartFiles : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-autostart"};
  void SetUp() override {
    root_ = temp_.path();
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // The application form that the store writes is built from this same path, so a turned-on
    // entry reads back as on.
    executable_ = *running_executable_path();
    manager_ = platform_start_at_sign_in_manager("Tesselwick", executable_, {"--open-at-login"});
    parts_.manager = manager_.get();
    parts_.store = &platform_start_entry_store();
    parts_.product_name = "Tesselwick";
  }
  // Cleared so the setting does not reach later tests.
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  fs::path entry() const { return root_ / "autostart" / "Tesselwick.desktop"; }
  std::string content() const {
    std::ifstream in(entry());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) {
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }

  fs::path root_;
  std::string executable_;
  std::unique_ptr<StartAtSignInManager> manager_;
  StartAtSignIn parts_;
};

TEST_F(AutostartFiles, OnOffAndReadBackOfTheEntry) {
  // No folder and no entry yet.
  EXPECT_FALSE(*get_open_at_login(parts_));
  auto missing = set_open_at_login(parts_, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto on = set_open_at_login(parts_, true);
  ASSERT_TRUE(on.ok()) << on.error().message;
  EXPECT_TRUE(*on);
  // The manager's unquoted Exec line has been replaced by the store's quoted one.
  EXPECT_EQ(content(), "[Desktop Entry]\nType=Application\nName=Tesselwick\nExec=\"" + executable_ +
                           "\" --open-at-login\n");
  struct stat st {};
  ASSERT_EQ(stat(entry().c_str(), &st), 0);
  // The entry is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written by replacement: no temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 1);

  auto off = set_open_at_login(parts_, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartFiles, EntriesOfOtherFormsReadAsOffAndTurningOnRewritesThem) {
  const std::string mine = "Exec=\"" + executable_ + "\" --open-at-login\n";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Tesselwick\n";
  // Each text reads as off, and turning on replaces the whole file with the header and the quoted
  // Exec line.
  const std::string cases[] = {
      head + "Exec=" + executable_ + " --open-at-login\n",            // the plug-in's form
      head + "Exec=\"/opt/moved/tesselwick_app\" --open-at-login\n",  // another executable
      head + mine + "Hidden=true\n",                                  // switched off
      head + mine + "X-GNOME-Autostart-enabled=false\n",
      head + "Exec=\"" + executable_ + "\" --open-at-login --more\n",
      "[Other Group]\n" + mine,  // not the entry's own group
      head,                      // no Exec line
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_FALSE(*get_open_at_login(parts_));
    EXPECT_TRUE(*set_open_at_login(parts_, true));
    EXPECT_EQ(content(), head + mine);
  }
  // X-GNOME-Autostart-enabled=true is no mark and other keys are ignored, so hand-written extras
  // still read as on.
  write(head + mine + "X-GNOME-Autostart-enabled=true\nComment=kept by hand\n");
  EXPECT_TRUE(*get_open_at_login(parts_));
}

TEST(AutostartForm, QuotesAndEscapesByTheDesktopEntryRulesAndRefusesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/Tesselwick/tesselwick_app", "\"/opt/Tesselwick/tesselwick_app\" --open-at-login"},
      {"/opt/with space/app", "\"/opt/with space/app\" --open-at-login"},
      {"/opt/a\"b$c`d\\e/app", "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/app\" --open-at-login"},
      {"/opt/100%/app", "\"/opt/100%%/app\" --open-at-login"},
  };
  for (const auto& [path, exec] : cases) {
    auto form = application_form(path);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(*form, exec);
  }
  // A newline, a tab and DEL are each refused.
  for (const std::string& bad : std::vector<std::string>{"/opt/a\nb/app", "/opt/a\tb", "/a\x7f"}) {
    auto form = application_form(bad);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().message,
              "The executable path cannot go into the start-at-sign-in entry: it contains a "
              "control character.");
  }
  // The folder does not exist, so the enable writes nowhere real; it fails on the newline in the
  // executable before any write.
  setenv("XDG_CONFIG_HOME", "/nonexistent-tesselwick-config", 1);
  auto manager = platform_start_at_sign_in_manager("Tesselwick", "/opt/a\nb", {"--open-at-login"});
  EXPECT_FALSE(manager->enable().ok());
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tw::shell
