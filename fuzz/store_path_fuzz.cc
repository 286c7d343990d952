// The store component's path rule: a path it takes names a file inside the data folder.
#include <stdlib.h>

#include "app/runtime/app_fake.h"
#include "app/runtime/components.h"
#include "app/runtime/plugins.h"
#include "fuzz/fuzz_support.h"

using namespace tw;
namespace fs = std::filesystem;

namespace {

fs::path g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tw-fuzz-store-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  g_folder = pattern;
  std::atexit([] { fs::remove_all(g_folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(fuzz::text_of(data, size));
  runtime::testing::FakeApp app;
  app.data_dir = g_folder;
  if (!runtime::store_plugin()->initialize(app)) std::abort();

  std::optional<Result<nlohmann::ordered_json>> answer;
  runtime::ComponentCall call;
  call.key = "plugin:store|load";
  call.arguments = nlohmann::json{{"path", path}};
  call.window_label = "main";
  call.respond = [&](Result<nlohmann::ordered_json> result) { answer = std::move(result); };
  runtime::route_component_call(app, std::move(call));
  TW_FUZZ_CHECK(answer.has_value());
  if (!answer->ok()) return 0;

  // Windows reads "\" as a separator, so it must not get this far either.
  TW_FUZZ_CHECK(path.find('\\') == std::string::npos);
  const fs::path joined = (g_folder / path).lexically_normal();
  const fs::path inside = joined.lexically_relative(g_folder);
  TW_FUZZ_CHECK(!inside.empty() && *inside.begin() != ".." && inside != ".");
  TW_FUZZ_CHECK(joined.has_filename());
  return 0;
}
