#pragma once
// COM without a framework: an owning interface pointer, and handlers (the SDK's callback
// interfaces) made from a function.

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

// Returns a failed HRESULT from the enclosing function.
#define TW_HR(expr)                                      \
  do {                                                   \
    if (const HRESULT tw_hr_ = (expr); FAILED(tw_hr_)) { \
      return tw_hr_;                                     \
    }                                                    \
  } while (false)

namespace tw::runtime {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference of its own.
  explicit ComPtr(T* pointer) : pointer_(pointer) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* old = std::exchange(pointer_, nullptr)) old->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For an out parameter: drops what it held.
  T** put() {
    reset();
    return &pointer_;
  }
  // The same object under another interface, or empty.
  template <class U>
  ComPtr<U> as(const IID& iid) const {
    ComPtr<U> other;
    if (pointer_ != nullptr) {
      pointer_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    }
    return other;
  }

 private:
  T* pointer_ = nullptr;
};

template <class Interface, class Method = decltype(&Interface::Invoke)>
class ComHandler;

// COM interfaces have no virtual destructor: an object deletes itself through its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// One of the SDK's handler interfaces (a single Invoke) over a function.
template <class Interface, class... Args>
class ComHandler<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
 public:
  ComHandler(const IID& iid, std::function<HRESULT(Args...)> body)
      : iid_(iid), body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, iid_) || IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // The body may drop the last reference the caller's side held (by unsubscribing).
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    AddRef();
    const HRESULT hr = body_(args...);
    Release();
    return hr;
  }

 private:
  ~ComHandler() = default;

  IID iid_;
  std::function<HRESULT(Args...)> body_;
  std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

template <class Interface, class Body>
ComPtr<Interface> make_handler(const IID& iid, Body body) {
  ComPtr<Interface> handler;
  *handler.put() = new ComHandler<Interface>(iid, std::move(body));
  return handler;
}

// A text the SDK allocated (CoTaskMemAlloc), as UTF-16, freed here.
inline std::wstring take_co_text(LPWSTR text) {
  std::wstring copy = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return copy;
}

}  // namespace tw::runtime
