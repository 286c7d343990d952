/*
 * Initialises COM once per thread through a thread-local guard whose destructor, at thread exit,
 * balances the call only when it succeeded.
 */
#include <windows.h>

#include <objbase.h>

#include "base/com_win.h"

namespace tw {

namespace {

class ThreadCom {
 public:
  ThreadCom()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ThreadCom() {
    // S_FALSE (COM already set up on this thread) also counts as success and must be balanced; a
    // failed call must not be.
    if (initialized_) CoUninitialize();
  }
  ThreadCom(const ThreadCom&) = delete;
  ThreadCom& operator=(const ThreadCom&) = delete;

 private:
  bool initialized_;
};

}  // namespace

void initialize_com_for_shell() {
  thread_local ThreadCom com;
}

}  // namespace tw
