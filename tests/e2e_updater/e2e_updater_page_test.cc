// End to end with the real page: the real shell (GTK + WebKitGTK) runs the embedded front end of a
// release build whose update endpoint never answers. The start-up check must end in the
// Settings tab's error row, and the window must show its content once it has.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "app/runtime/assets.h"
#include "app/runtime/components.h"
#include "app/runtime/plugins.h"
#include "app/runtime/window_behaviour.h"
#include "app/shell/command_table.h"
#include "app/shell/config.h"
#include "app/shell/setup.h"
#include "app/shell/updater_component.h"
#include "app/shell/updater_testing.h"
#include "tests/support/app_under_test.h"
#include "tests/support/gtk_page.h"
#include "tests/support/loopback_server.h"
#include "tests/support/occurrences.h"
#include "tests/support/x_display.h"

namespace tw::shell {
namespace {

using tw::testing::pump_until;

struct Run {
  runtime::App* app = nullptr;
  WebKitWebView* view = nullptr;
  // Accepts connections and never says a word.
  std::unique_ptr<tw::testing::LoopbackServer> endpoint;
  // Connections that began a TLS handshake: other programs on the machine may knock on any
  // loopback listener (the Windows stage's tests look for their server among them).
  std::atomic<int> handshakes{0};
  CommandServices services;
};
Run* harness = nullptr;

// The value of an expression in the page, as JSON text ("!" and the message when it throws).
std::string page(const std::string& expression) {
  return tw::testing::run_in_page(harness->view, "return " + expression + ";").value_or("");
}

TEST(UpdatePage, HungEndpointEndsInTheErrorRowAndTheCurrentVersionKeepsRunning) {
  // The start-up check holds the page's content back until it ends; the updater's time limit
  // ends it.
  const auto tabs_shown = [] {
    return page("document.querySelectorAll('[role=tab]').length") != "0";
  };
  ASSERT_TRUE(pump_until(tabs_shown, 90)) << "the page never showed its content";
  EXPECT_EQ(harness->handshakes.load(), 1);

  // The tabs switch on a primary press, as a pointer gives it.
  page(
      "(() => { const t = [...document.querySelectorAll('[role=tab]')].find(t => t.textContent "
      "=== 'Settings'); for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', "
      "'click']) t.dispatchEvent(new (type.startsWith('pointer') ? PointerEvent : "
      "MouseEvent)(type, {bubbles: true, cancelable: true, button: 0, pointerType: 'mouse'})); "
      "return true; })()");
  const auto row = [] {
    return page("document.querySelector('.panel-error-row span')?.textContent");
  };
  ASSERT_TRUE(pump_until([&] { return row().starts_with("\"The update"); }, 20)) << row();
  EXPECT_EQ(row(), "\"The update check failed. Your current version will keep running.\"");
  // Standard error names the cause the page does not show (captured from the start in main).
  const std::string errors = ::testing::internal::GetCapturedStderr();
  std::fputs(errors.c_str(), stderr);
  EXPECT_EQ(tw::testing::occurrences(errors,
                                     "Tesselwick could not check for updates: request to "
                                     "https://127.0.0.1:" +
                                         std::to_string(harness->endpoint->port()) +
                                         "/vorra/updater failed: "),
            1u)
      << errors;
  // The automatic-updates row falls back to its plain description.
  EXPECT_NE(page("document.body.innerText").find("Install new versions automatically"),
            std::string::npos);
  EXPECT_EQ(page("document.body.innerText.includes('Installing update')"), "false");
}

int tests_result = 1;

gboolean run_tests(gpointer) {
  harness->view = tw::testing::find_web_view_window().view;
  if (harness->view != nullptr) tests_result = RUN_ALL_TESTS();
  harness->app->exit(tests_result == 0 ? 0 : 1);
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace tw::shell

int main(int argc, char** argv) {
  using namespace tw::shell;
  namespace runtime = tw::runtime;
  ::testing::InitGoogleTest(&argc, argv);
  tw::testing::XDisplay display;

  // Goes before the exit below, which runs no destructors.
  auto folders = std::make_optional<tw::testing::AppFolders>();
  tw::testing::use_in_this_process(*folders);

  Run state;
  harness = &state;
  state.endpoint =
      std::make_unique<tw::testing::LoopbackServer>([](tw::testing::LoopbackServer::Connection& c) {
        char first = 0;
        if (c.receive(&first, 1) == 1 && first == 0x16) ++harness->handshakes;
        c.receive_to_end();
      });
  // A release build: the page runs the start-up check, over HTTPS only.
  const tw::shell::testing::TestSigningKey key;
  const BuildSettings settings{
      std::string(kReleaseIdentifier), build_settings().service_address,
      build_settings().site_address,
      "https://127.0.0.1:" + std::to_string(state.endpoint->port()) + "/vorra/updater",
      key.configured_public_key()};
  auto context = build_app_context(program_assets(), settings, "0.3.26");
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().message.c_str());
    return 1;
  }
  state.services = product_command_services();
  state.services.probe.client_path = [] {
    return tw::Result<std::string>(std::string(TESSELWICKCTL_PATH));
  };

  auto builder = runtime::default_app_builder({argv[0]});
  builder->plugin(runtime::opener_plugin())
      .plugin(runtime::process_plugin())
      .plugin(runtime::store_plugin())
      .plugin(updater_plugin())
      .setup([](runtime::App& app) { return setup_app(app); })
      .invoke_handler([](runtime::App& app, runtime::Invocation invocation) {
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
  ::testing::internal::CaptureStderr();
  runtime::run_app(**app, [](runtime::App&, runtime::RunEvent event) {
    if (event == runtime::RunEvent::kReady) g_idle_add(run_tests, nullptr);
  });
  state.endpoint.reset();
  folders.reset();
  std::fflush(stdout);
  _exit(tests_result == 0 ? 0 : 1);
}
