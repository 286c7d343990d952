#pragma once
// Security descriptors for the objects only the current user may reach (Windows only).
#include <windows.h>

#include <memory>
#include <vector>

#include "base/result.h"

namespace tw {

// The process token's user SID, as bytes that hold a SID.
Result<std::vector<unsigned char>> current_user_sid();

// Owned by the process token's user; full access for that user and SYSTEM, nobody else.
class UserOnlySecurity {
 public:
  // `admit_unelevated`: also a medium integrity label, so the same user's unelevated programs
  // may open what an elevated process created (its objects would otherwise carry a high label
  // that refuses them).
  static Result<std::unique_ptr<UserOnlySecurity>> create(bool admit_unelevated);

  explicit UserOnlySecurity(PSECURITY_DESCRIPTOR descriptor);
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
  ~UserOnlySecurity();

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tw
