#include "tests/support/gtk_page.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "tests/support/session_bus.h"
#include "tests/support/x_display.h"

// A late answer that wrote into the waiting frame once it had returned is what these tests
// catch, and only a sanitizer that keeps returned frames poisoned sees it.
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=1";
}

namespace tw::testing {
namespace {

class GtkPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Never destroyed: GTK keeps its connection to the display until the process ends, and the
    // display's programs die with it.
    display_ = new XDisplay;
    bus_ = new SessionBus;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view_, "<!doctype html><body>page</body>", "http://page.test/");
    ASSERT_TRUE(pump_until([] {
      return !webkit_web_view_is_loading(view_) &&
             run_in_page(view_, "return document.body.textContent;", 5) == "\"page\"";
    }));
  }

  static inline XDisplay* display_ = nullptr;
  static inline SessionBus* bus_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
};

TEST_F(GtkPage, AnswersWithTheValueAsJsonOrWhatWasThrown) {
  ASSERT_NE(view_, nullptr);
  const struct {
    const char* body;
    const char* answer;
  } cases[] = {
      {"return 6 * 7;", "42"},
      {"return {b: [1, 'x'], a: null};", R"({"b":[1,"x"],"a":null})"},
      {"return;", "undefined"},
      {"return await new Promise((done) => setTimeout(() => done('later'), 20));", "\"later\""},
      {"throw new Error('no such row');", "!Error: no such row"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_in_page(view_, c.body), c.answer) << c.body;
}

TEST_F(GtkPage, AnAnswerAfterTheTimeOutIsDropped) {
  ASSERT_NE(view_, nullptr);
  // The page answers well after the caller has stopped waiting.
  EXPECT_EQ(run_in_page(view_,
                        "window.late = new Promise((done) => setTimeout(done, 300));"
                        "await window.late; return 'late';",
                        0.05),
            std::nullopt);
  // Answered after the late one, which the main loop hands to its callback on the way.
  EXPECT_EQ(run_in_page(view_, "await window.late; return 'after';"), "\"after\"");
  pump_idle();
  EXPECT_EQ(run_in_page(view_, "return 1;"), "1");
}

}  // namespace
}  // namespace tw::testing
