#pragma once
// A scripted session for tests: interactive or not, with a chosen elevation and injected faults.

#include <new>
#include <stdexcept>

#include "app/control/session_api.h"

namespace tw::testing {

class FakeSession final : public control::SessionApi {
 public:
  enum class Fault { kNone, kThrow, kOutOfMemory, kThrowNonException };

  explicit FakeSession(bool interactive) : interactive_(interactive) {}

  bool is_interactive_desktop() override {
    ++calls;
    switch (fault) {
      case Fault::kThrow:
        throw std::runtime_error("probe broke");
      case Fault::kOutOfMemory:
        throw std::bad_alloc();
      case Fault::kThrowNonException:
        throw 42;
      case Fault::kNone:
        break;
    }
    // Alternating answers reveal the order in which requests ran.
    if (alternate) return calls % 2 == 1;
    return interactive_;
  }
  control::TokenElevation token_elevation() override { return elevation; }

  int calls = 0;
  Fault fault = Fault::kNone;
  bool alternate = false;
  control::TokenElevation elevation;

 private:
  bool interactive_;
};

}  // namespace tw::testing

namespace tw::control::testing {
using ::tw::testing::FakeSession;
}  // namespace tw::control::testing
