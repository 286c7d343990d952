// The exec child's environment from the application's own, with folders that are not ASCII.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/host/ssh_exec.h"
#include "app/host/ssh_server.h"
#include "base/utf8_path.h"
#include "base/wide_text.h"
#include "tests/support/process_environment.h"
#include "tests/support/temp_dir.h"

namespace tw::host {
namespace {

using tw::testing::env_value;

// Sets a variable for the system and the C library alike, and puts it back at the end.
class ScopedVariable {
 public:
  // The old value is kept so that the destructor can put it back; a variable that was absent is
  // remembered as absent.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value.c_str());
  }
  // A variable that was absent before is given an empty value on the way out.
  ~ScopedVariable() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The real server options and the application's own PATH are used here, with the folders created
// under a name that is not ASCII.
TEST(ExecChildEnvironment, KeepsFoldersThatAreNotAsciiAndPutsEdgeOnThePath) {
  tw::testing::TempDir temp{"tw-exec"};
  // UTF-8 bytes outside ASCII, so the conversions between wide text and UTF-8 are exercised along
  // the whole path.
  const std::string odd = "J\xc3\xb6rg \xe6\x97\xa5\xe6\x9c\xac";
  const auto root = temp.path() / utf8_path(odd);
  const auto edge = root / "Microsoft" / "Edge" / "Application";
  std::filesystem::create_directories(edge);
  std::ofstream(edge / "msedge.exe") << "edge";
  const auto client = root / "bin" / "tesselwickctl.exe";
  std::filesystem::create_directories(client.parent_path());
  std::ofstream(client) << "ctl";

  // The root folder is also part of the inherited PATH; the expected value keeps it among the
  // inherited entries, unchanged.
  const std::wstring inherited = root.wstring() + L";C:\\windows";
  ScopedVariable path(L"PATH", inherited);
  // With ProgramFiles pointed at the temporary root and ProgramFiles(x86) emptied, the expectation
  // below finds exactly one Edge folder.
  ScopedVariable program_files(L"ProgramFiles", root.wstring());
  ScopedVariable program_files_x86(L"ProgramFiles(x86)", L"");

  DesktopSshServerOptions server = default_desktop_ssh_server_options();
  ExecContext context{"\\\\.\\pipe\\tesselwick-control-42", path_utf8(client), server.edge_folders};
  const auto options = exec_process_options("", context);
  EXPECT_EQ(env_value(options, "TESSELWICK_BRIDGE_CLI"), path_utf8(client));
  // The expected value is the client's folder, then the Edge folder, then the inherited PATH
  // converted to UTF-8, joined with ';'.
  EXPECT_EQ(env_value(options, "PATH"),
            path_utf8(client.parent_path()) + ";" + path_utf8(edge) + ";" + *to_utf8(inherited));
}

}  // namespace
}  // namespace tw::host
