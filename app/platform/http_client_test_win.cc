#include "app/platform/http_client.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The Windows build trusts the user's certificate store only; a private CA file would be
// silently ignored there, so a request that asks for one fails before anything is sent.
TEST(HttpClientWin, PrivateCaFileIsRefused) {
  HttpClientSettings settings;
  settings.ca_file = "C:\\ca.pem";
  HttpClient client(settings);
  HttpRequest request;
  request.url = "https://127.0.0.1:9/x";
  auto sent = client.send(request);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("certificate store"), std::string::npos)
      << sent.error().message;
}

}  // namespace
}  // namespace tw
