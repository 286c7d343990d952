#pragma once
// The product's parts that set-up makes and the front-end commands use, one typed field each,
// and the application's background threads (set-up's and the commands' tasks), which the exit
// road stops and joins.

#include <memory>
#include <mutex>
#include <utility>

#include "app/connector/connector_state.h"
#include "app/control/computer_use.h"
#include "app/runtime/webview_shell.h"
#include "app/shell/autostart.h"
#include "base/owned_thread.h"

namespace tw::shell {

// Set once (a later value is dropped), read from any thread; null until set.
template <class T>
class Part {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

struct ProductParts {
  std::shared_ptr<ThreadGroup> threads = std::make_shared<ThreadGroup>();
  Part<StartAtSignInManager> start_at_sign_in;
  Part<control::ComputerUseState> computer_use;
  // One state behind sign-in, identity and the connection switch.
  Part<connector::ConnectorState> connector;
};

// The application's parts, made on first use.
inline ProductParts& product_parts(runtime::App& app) {
  return app.state().obtain<ProductParts>();
}

}  // namespace tw::shell
