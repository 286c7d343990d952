#include <gtest/gtest.h>

#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/pipe_name.h"
#include "tests/support/matchers.h"

namespace tw {
namespace {

using tw::testing::ErrorKindIs;

// A caller tells "nobody serves this name" from every other failure by the kind alone.
TEST(LocalSocketErrors, MissingEndpointIsNotFoundWithTheSystemCode) {
  // Nothing in this test process serves its own control endpoint.
  auto client = connect_local(control_pipe_name());
  ASSERT_THAT(client, ErrorKindIs(ErrorKind::kNotFound));
  EXPECT_NE(client.error().os_code, 0);
  EXPECT_EQ(client.error().message, os_error_text(client.error().os_code));
}

}  // namespace
}  // namespace tw
