/*
 * Tests the context thread: that the body runs with the requested stack size and name and has
 * ended before the call returns, and that a real context builds from the embedded assets. It also
 * checks that a failing or throwing builder, and fatal_error, end the process with the expected
 * text and exit code.
 */
#include "app/shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/shell/embedded_assets.h"

namespace tw::shell {
namespace {

TEST(ContextThread, RunsWithAnEightMebibyteStackAndItsNameAndIsJoined) {
  std::size_t stack = 0;
  std::string name;
  bool ran = false;
  ASSERT_TRUE(run_on_thread_with_stack(kContextThreadName, kContextThreadStack, [&] {
                pthread_attr_t attributes;
                // pthread_getattr_np reports the running thread's own stack, so the size is
                // measured from inside the body.
                pthread_getattr_np(pthread_self(), &attributes);
                pthread_attr_getstacksize(&attributes, &stack);
                pthread_attr_destroy(&attributes);
                char buffer[32] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                name = buffer;
                ran = true;
              }).ok());
  EXPECT_TRUE(ran);  // joined before it returned
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "generated vorra");  // Linux keeps the first 15 bytes

  const runtime::AppContext context =
      build_context_on_thread([] { return build_app_context(program_assets()); });
  EXPECT_EQ(context.config.identifier, "com.tesselwick.vorra");
}

TEST(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWithThePanicLineAnd101) {
  // The threadsafe style runs the test binary again in the child instead of only forking, which
  // suits a death that follows creating a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_context_on_thread([]() -> Result<runtime::AppContext> { return make_error("no"); }),
      ::testing::ExitedWithCode(101), "^the generated Vorra `Context` panicked during creation\n$");
  // The exception is caught on the context thread, so it ends the process with the same panic line
  // and code as an error result.
  EXPECT_EXIT(build_context_on_thread([]() -> Result<runtime::AppContext> {
                throw std::runtime_error("out of memory");
              }),
              ::testing::ExitedWithCode(101),
              "^the generated Vorra `Context` panicked during creation\n$");
  EXPECT_EXIT(fatal_error("failed to build Tesselwick: cannot open the display :0"),
              ::testing::ExitedWithCode(1),
              "^failed to build Tesselwick: cannot open the display :0\n$");
}

}  // namespace
}  // namespace tw::shell
