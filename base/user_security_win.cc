/*
 * Builds a Windows security descriptor that lets in only the process token's user and SYSTEM, for
 * use as SECURITY_ATTRIBUTES when objects are created. current_user_sid reads the token's user SID
 * as raw bytes. UserOnlySecurity::create turns that SID into text, wraps it in an SDDL string and
 * converts the string into a descriptor that the object owns and frees. attributes() points into
 * that descriptor, so it is usable only while the object lives.
 */
#include "base/user_security_win.h"

#include <sddl.h>

#include <string>

#include "base/os_error.h"

namespace tw {

Result<std::vector<unsigned char>> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_os_error();
  DWORD size = 0;
  // This first call passes a null buffer and is expected to fail; it only reports the needed
  // `size`.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool got =
      size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
  // Read before CloseHandle, which may change the last error; when `size` stayed 0, this is the
  // first call's error.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) return os_error(static_cast<int>(error));
  // The SID points into `buffer`, so its GetLengthSid bytes are copied out before the buffer is
  // released.
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

Result<std::unique_ptr<UserOnlySecurity>> UserOnlySecurity::create(bool admit_unelevated) {
  TW_ASSIGN_OR_RETURN(auto user, current_user_sid());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(user.data(), &sid_text)) return last_os_error();
  const std::wstring sid(sid_text);
  // The text is copied into `sid` before the system buffer is freed.
  LocalFree(sid_text);
  // The owner is named: an elevated token would otherwise make the Administrators group the
  // owner, and clients tell a genuine server by its owner.
  std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
  // Adds a mandatory label ACE at medium (ME) with the no-write-up (NW) policy.
  if (admit_unelevated) sddl += L"S:(ML;;NW;;;ME)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_os_error();
  }
  // The object takes over `descriptor`; copying is deleted, so LocalFree runs on it once.
  return std::make_unique<UserOnlySecurity>(descriptor);
}

UserOnlySecurity::UserOnlySecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  // Handles created with these attributes are not inherited by child processes.
  attributes_.bInheritHandle = FALSE;
}

UserOnlySecurity::~UserOnlySecurity() {
  LocalFree(descriptor_);
}

}  // namespace tw
