// The OpenSSH key-file loader on any file content. The run has no session bus, so only the
// plain form reaches the key parser.
#include <fstream>
#include <iterator>

#include <libssh/libssh.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/platform/ssh_key_file.h"
#include "fuzz/fuzz_support.h"

using namespace tw;

namespace {

std::filesystem::path g_file;

constexpr KeyFileTexts kTexts{"invalid key", "not generated", "not encoded", "public not encoded",
                              "no parent"};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No keyring: a protected key can neither be read nor made, and nothing waits on a prompt.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesselwick-fuzz-bus", 1);
  unsetenv("DISPLAY");
  char pattern[] = "/tmp/tw-fuzz-key-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  g_file = std::filesystem::path(pattern) / "key";
  std::atexit([] { std::filesystem::remove_all(g_file.parent_path()); });
  ssh_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::text_of(data, size));
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out << input;
  }
  const auto key = load_or_create_key_file(g_file, kTexts);
  if (key) {
    // The file holds the key taken (the text read, or a new key in place of one that was no
    // text): nothing may hide after a NUL.
    TW_FUZZ_CHECK(file_text(g_file).find('\0') == std::string::npos);
    TW_FUZZ_CHECK(openssh_public_key_text(*key, "public not encoded").ok());
  } else if (key.error().message == kTexts.invalid_key) {
    // A text that is no key stays as it was.
    TW_FUZZ_CHECK(file_text(g_file) == input);
  }
  const std::string wrapped = rewrap_openssh_private_key(input);
  TW_FUZZ_CHECK(wrapped.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n") &&
                wrapped.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  return 0;
}
