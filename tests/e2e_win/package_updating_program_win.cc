// The installed program's update road, for the package test: checks, downloads and installs the
// update with the installed version's updater, says "ready" on standard output, and ends only
// once a line on standard input asks for the restart, which it makes as the program does.

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/runtime/restart_win.h"
#include "tests/e2e_win/package_updater_win.h"

int main() {
  using namespace tw::testing;
  tw::shell::UpdaterComponent updater(installed_updater_settings());
  const auto check = invoke(updater, "check", nlohmann::json::object());
  if (!check || !check->is_object()) {
    std::fprintf(stderr, "check: %s\n",
                 check ? check->dump().c_str() : check.error().message.c_str());
    return 1;
  }
  const auto installed = invoke(updater, "download_and_install",
                                {{"onEvent", progress_channel()}, {"rid", (*check)["rid"]}});
  if (!installed) {
    std::fprintf(stderr, "download_and_install: %s\n", installed.error().message.c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  if (!std::getline(std::cin, line) || line != "restart") return 1;
  const std::filesystem::path program = install_folder() / L"tesselwick_app.exe";
  if (auto started =
          tw::runtime::start_program_again(narrow(program.wstring()), {}, install_folder());
      !started) {
    std::fprintf(stderr, "restart: %s\n", started.error().message.c_str());
    return 1;
  }
  return 0;
}
