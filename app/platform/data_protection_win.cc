/*
 * Hands the bytes to CryptProtectData and CryptUnprotectData with prompts forbidden and copies
 * each result out of the blob the system allocated; no key is cached, and unreadable input fails
 * with the system's error.
 */
#include <windows.h>
// windows.h first: wincrypt.h relies on its types.
#include <wincrypt.h>

#include "app/platform/data_protection.h"
#include "base/os_error.h"

namespace tw {

namespace {

// Copies the output, then wipes the blob and frees it with LocalFree.
Result<std::string> take_blob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

// Points at the caller's bytes without copying them, so the view must outlive the call.
DATA_BLOB input_blob(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  // Checked first because the length is narrowed to a DWORD.
  if (plain.size() > 0x7fffffff) return make_error("The data is too large to protect.");
  DATA_BLOB in = input_blob(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return last_os_error();
  }
  return take_blob(out);
}

Result<std::string> unprotect_for_user(std::string_view protected_bytes) {
  if (protected_bytes.size() > 0x7fffffff) return make_error("The data is too large to unprotect.");
  DATA_BLOB in = input_blob(protected_bytes);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return last_os_error();
  }
  return take_blob(out);
}

void forget_loaded_protection_key() {}

}  // namespace tw
