/*
 * Stands in for the WebView2 runtime in the view's tests, with hand-built objects for the
 * environment, controller, core web view, settings and event arguments, each saving what the view
 * asked of it in public fields. FakeWebView2 ties these together. start() gives the view a
 * WebView2Start whose entry point is a static function; that function stores the view's completion
 * handler and does not complete. bring_up, or finish_environment then finish_controller, later
 * calls the stored handlers with the embedded FakeEnvironment and FakeController, so the test
 * controls when the asynchronous startup completes. FakeUnknown counts references but never frees
 * anything, and FakeEvent keeps handlers by token so tests can raise events with the Fake*Args
 * objects.
 */
#pragma once
// A WebView2 of our own for the view's tests: the SDK's interfaces that the view uses
// (environment, controller, web view, settings, event arguments), each recording what is asked
// of it and counting the references taken on it. The objects belong to the test and are never
// deleted through Release, so a count left above zero is a reference the view kept.

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/com_ptr_win.h"
#include "app/runtime/webview2_win.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The stubs keep the parameter names of the interfaces they implement.
#pragma GCC diagnostic ignored "-Wshadow"

namespace tw::runtime::testing {

// Returns a copy of the text, terminator included, in CoTaskMemAlloc memory, which is how the
// WebView2 getters hand strings to a caller who frees them with CoTaskMemFree. For example, L"ab"
// takes 3 wide characters. If allocation fails, the copy is skipped and nullptr is returned.
inline LPWSTR co_text(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// IUnknown for an object answering the interfaces of its chain.
template <class Interface>
class FakeUnknown : public Interface {
 public:
  // iids lists the interface IDs this object answers besides IID_IUnknown; a derived class passes
  // every version in its chain, as FakeSettings does from Settings to Settings4.
  explicit FakeUnknown(std::vector<IID> iids) : iids_(std::move(iids)) {}
  // Every accepted IID gets the same pointer cast to Interface, which works because each listed
  // version is a base of Interface. A request for an unlisted version nulls out and returns
  // E_NOINTERFACE, so the caller sees that version as absent. A null out returns E_POINTER before
  // anything else.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID& iid : iids_) known = known || IsEqualIID(riid, iid);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    // A successful query takes a reference, as COM requires, so the test sees it in references
    // until the caller releases it.
    AddRef();
    return S_OK;
  }
  // AddRef and Release only count. Release never deletes, even at zero, because every fake is a
  // member or a unique_ptr owned by the test. More releases than references leave the count below
  // zero, which a test can also see.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
  // Starts at zero rather than one because no creator holds a reference; after a test, any value
  // above zero is a reference still held.
  long references = 0;

 private:
  std::vector<IID> iids_;
};

// Handlers by token, as the view subscribed them.
template <class Handler>
class FakeEvent {
 public:
  // A null handler or token is rejected with E_INVALIDARG. Tokens count up from next_ and are
  // never reused, so removing an old token can never drop a newer handler.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    token->value = next_++;
    handlers_.emplace(token->value, ComPtr<Handler>(handler));
    return S_OK;
  }
  // An unknown or already removed token erases nothing and still returns S_OK, so a double
  // unsubscribe passes unnoticed here; size() shows what is left.
  HRESULT remove(EventRegistrationToken token) {
    handlers_.erase(token.value);
    return S_OK;
  }
  template <class Args>
  void raise(ICoreWebView2* sender, Args* args) {
    // Handlers run in ascending token order, which is subscription order, because the map is keyed
    // by the increasing token value.
    auto handlers = handlers_;  // a handler may unsubscribe
    for (auto& [token, handler] : handlers) handler->Invoke(sender, args);
  }
  // subscriptions() on FakeCoreWebView sums these sizes to check that the view removed every
  // handler it added.
  std::size_t size() const { return handlers_.size(); }

 private:
  std::map<std::int64_t, ComPtr<Handler>> handlers_;
  // Starts at 1, so no handed-out token has the value zero.
  std::int64_t next_ = 1;
};

// One object answers all four settings IIDs. Every getter returns E_NOTIMPL, so the view can only
// write settings. Each put saves its last value under the setting's name.
class FakeSettings final : public FakeUnknown<ICoreWebView2Settings4> {
 public:
  FakeSettings()
      : FakeUnknown({IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                     IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4}) {}
  // Every boolean setting the view put, by name.
  std::map<std::string, bool> puts;

  // The getters here leave their out parameters untouched and return E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* isScriptEnabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) override {
    // Any nonzero BOOL is saved as true. A setting the view never put is missing from puts rather
    // than false, so a test can tell "not set" from "set off".
    puts["IsScriptEnabled"] = isScriptEnabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* isWebMessageEnabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) override {
    puts["IsWebMessageEnabled"] = isWebMessageEnabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_AreDefaultScriptDialogsEnabled(BOOL* areDefaultScriptDialogsEnabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_AreDefaultScriptDialogsEnabled(BOOL areDefaultScriptDialogsEnabled) override {
    puts["AreDefaultScriptDialogsEnabled"] = areDefaultScriptDialogsEnabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* isStatusBarEnabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) override {
    puts["IsStatusBarEnabled"] = isStatusBarEnabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* areDevToolsEnabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) override {
    puts["AreDevToolsEnabled"] = areDevToolsEnabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) override {
    puts["AreDefaultContextMenusEnabled"] = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override {
    puts["AreHostObjectsAllowed"] = allowed != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
    puts["IsZoomControlEnabled"] = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) override {
    puts["IsBuiltInErrorPageEnabled"] = enabled != FALSE;
    return S_OK;
  }
  // The user agent is neither read nor written: both accessors return E_NOTIMPL, and puts gets no
  // entry for it.
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    puts["AreBrowserAcceleratorKeysEnabled"] = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) override {
    puts["IsPasswordAutosaveEnabled"] = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) override {
    puts["IsGeneralAutofillEnabled"] = value != FALSE;
    return S_OK;
  }
};

// The source and the JSON are fixed at construction. Each getter returns a fresh CoTaskMem copy,
// so every call gives the caller a new string to free. TryGetWebMessageAsString returns E_NOTIMPL,
// so the message can only be read as JSON.
class FakeWebMessageArgs final : public FakeUnknown<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeWebMessageArgs(std::wstring source, std::wstring json)
      : FakeUnknown({IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = co_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    *value = co_text(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override { return E_NOTIMPL; }

 private:
  std::wstring source_;
  std::wstring json_;
};

// The arguments of a request to go somewhere: the address and whether the user asked for it.
template <class Interface>
class FakeGoArgs : public FakeUnknown<Interface> {
 public:
  // Shared by the navigation and new-window arguments. The subclass passes its own IID so
  // QueryInterface answers the concrete interface, and both read the same stored uri and user
  // flag.
  FakeGoArgs(const IID& iid, std::wstring uri, bool user)
      : FakeUnknown<Interface>({iid}), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  // The stored bool is turned back into TRUE or FALSE for the COM caller.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = user_ ? TRUE : FALSE;
    return S_OK;
  }

 private:
  std::wstring uri_;
  bool user_;
};

// A test raises NavigationStarting with this object and then reads cancelled to see whether the
// view blocked the address.
class FakeNavigationArgs final : public FakeGoArgs<ICoreWebView2NavigationStartingEventArgs> {
 public:
  FakeNavigationArgs(std::wstring uri, bool user)
      : FakeGoArgs(IID_ICoreWebView2NavigationStartingEventArgs, std::move(uri), user) {}
  // Only the last put counts: put_Cancel(FALSE) after put_Cancel(TRUE) leaves cancelled false.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* isRedirected) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  get_RequestHeaders(ICoreWebView2HttpRequestHeaders** requestHeaders) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) override { return E_NOTIMPL; }
  bool cancelled = false;
};

// A test raises NewWindowRequested with this object and then reads handled to see whether the view
// took the request over.
class FakeNewWindowArgs final : public FakeGoArgs<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs(std::wstring uri, bool user)
      : FakeGoArgs(IID_ICoreWebView2NewWindowRequestedEventArgs, std::move(uri), user) {}
  // As with put_Cancel, the last value put wins.
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* newWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** newWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** value) override {
    return E_NOTIMPL;
  }
  bool handled = false;
};

// Only the address can be read. Method, content and headers return E_NOTIMPL, so code under test
// must route by URI alone.
class FakeRequest final : public FakeUnknown<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::wstring uri)
      : FakeUnknown({IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return E_NOTIMPL;
  }

 private:
  std::wstring uri_;
};

// What the view answered a request with; the stream's bytes are read when it is made.
class FakeResponse final : public FakeUnknown<ICoreWebView2WebResourceResponse> {
 public:
  // All accessors return E_NOTIMPL. Status, reason, headers and body reach this object only
  // through FakeEnvironment::CreateWebResourceResponse, which fills the public fields below.
  FakeResponse() : FakeUnknown({IID_ICoreWebView2WebResourceResponse}) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* statusCode) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int statusCode) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reasonPhrase) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reasonPhrase) override { return E_NOTIMPL; }
  // Holds the raw bytes read from the content stream; it stays empty when no stream was given.
  std::string body;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
};

// The request is a member, so it lives exactly as long as these arguments. get_Request adds a
// reference to it instead of creating a new object.
class FakeResourceArgs final : public FakeUnknown<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(std::wstring uri)
      : FakeUnknown({IID_ICoreWebView2WebResourceRequestedEventArgs}), request(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // The static_cast assumes every response given here came from
    // FakeEnvironment::CreateWebResourceResponse. No reference is taken; the environment's
    // responses vector keeps the object alive for the test to inspect.
    response = static_cast<FakeResponse*>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    return E_NOTIMPL;
  }
  FakeRequest request;
  FakeResponse* response = nullptr;  // owned by the environment
};

// Reports only the failure kind passed at construction, which lets a test drive the view's
// reaction to each kind of process failure.
class FakeProcessFailedArgs final : public FakeUnknown<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : FakeUnknown({IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Carries no data: both getters return E_NOTIMPL, so a handler can only observe that content began
// loading.
class FakeContentLoadingArgs final : public FakeUnknown<ICoreWebView2ContentLoadingEventArgs> {
 public:
  FakeContentLoadingArgs() : FakeUnknown({IID_ICoreWebView2ContentLoadingEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return E_NOTIMPL; }
};

// Records navigations, injected scripts, executed scripts and resource filters in order in public
// vectors. It exposes six events through FakeEvent members for the test to raise. Every other
// method returns E_NOTIMPL.
class FakeCoreWebView final : public FakeUnknown<ICoreWebView2> {
 public:
  FakeCoreWebView() : FakeUnknown({IID_ICoreWebView2}) {}

  // The same embedded settings object is returned on every call, with a reference added, so puts
  // gathers everything the view sets.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  // Returns the last address passed to Navigate, or an empty string before the first navigation.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_text(source);
    return S_OK;
  }
  // Only records the address. No NavigationStarting or ContentLoading is raised; the test raises
  // those itself when it needs them.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.emplace_back(uri);
    source = uri;
    return S_OK;
  }
  // The completion handler is dropped and never invoked, so any code the view runs when the script
  // is added does not run under this fake.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    document_scripts.emplace_back(script);
    return S_OK;
  }
  // As with document scripts, the completion handler is never called; the test checks executed for
  // what the view ran.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    executed.emplace_back(script);
    return S_OK;
  }
  // Filters are kept in call order, duplicates included.
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    filters.emplace_back(uri, context);
    return S_OK;
  }

// For each event, defines add_ and remove_ overrides that forward to a FakeEvent member of the
// same name. A test then raises, for example, webview().NavigationStarting.raise(&webview(),
// &args).
#define TW_FAKE_EVENT(Name, Handler)                                                               \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    return Name.add(handler, token);                                                               \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    return Name.remove(token);                                                                     \
  }                                                                                                \
  FakeEvent<Handler> Name;
  TW_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  TW_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  TW_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  TW_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  TW_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  TW_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
#undef TW_FAKE_EVENT

  std::size_t subscriptions() const {
    // Zero after the view is torn down means every handler the view added was removed again.
    return NavigationStarting.size() + ContentLoading.size() + WebResourceRequested.size() +
           WebMessageReceived.size() + NewWindowRequested.size() + ProcessFailed.size();
  }

  // From here on every method returns E_NOTIMPL. The events below cannot be subscribed, since
  // their add_ methods return E_NOTIMPL without filling the token.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* eventHandler,
                                              EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* eventHandler,
                     EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                          EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* eventHandler,
                              EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                               EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* eventHandler,
                          EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* eventHandler,
                          EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream* imageStream,
                 ICoreWebView2CapturePreviewCompletedHandler* handler) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload(void) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR methodName, LPCWSTR parametersAsJson,
      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GoBack(void) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GoForward(void) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
      LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver** receiver) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop(void) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* eventHandler,
                           EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler* eventHandler,
      EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_ContainsFullScreenElement(BOOL* containsFullScreenElement) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* eventHandler,
                           EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }

  // Embedded, so its references and puts outlive any pointer the view got from get_Settings.
  FakeSettings settings;
  std::wstring source;
  // Every address passed to Navigate, in order; source keeps only the last one.
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> document_scripts;
  std::vector<std::wstring> executed;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
};

// Records what the view asks of its host: bounds, focus moves, parent moves, closing, external
// drop and visibility. The core web view is embedded, and all other members return E_NOTIMPL.
class FakeController final : public FakeUnknown<ICoreWebView2Controller4> {
 public:
  FakeController()
      : FakeUnknown({IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                     IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4}) {}
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds.push_back(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++focus_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ++moves;
    return S_OK;
  }
  // Once closed, get_CoreWebView2 fails, so a test can check that the view does not reach the web
  // view after closing it.
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    return S_OK;
  }
  // Returns E_UNEXPECTED after Close. Otherwise it adds a reference to the embedded web view and
  // hands out that same object each time.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (closed) return E_UNEXPECTED;
    webview.AddRef();
    *out = &webview;
    return S_OK;
  }
  // external_drop stays nullopt until the view sets it, so "never set" and "set false" differ.
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    external_drop = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    *value = visible;
    return S_OK;
  }
  // visible keeps the raw BOOL for get_IsVisible, while visibility records each put as a bool. For
  // example, hiding and showing once gives {false, true}.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    visibility.push_back(value != FALSE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* eventHandler,
                        EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* eventHandler,
                         EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* eventHandler,
                                         EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* eventHandler,
                                          EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* eventHandler,
                            EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_RasterizationScaleChanged(ICoreWebView2RasterizationScaleChangedEventHandler* eventHandler,
                                EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_RasterizationScaleChanged(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* boundsMode) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE boundsMode) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) override { return E_NOTIMPL; }

  FakeCoreWebView webview;
  // Each put_Bounds, in order; get_Bounds is not backed by this list and returns E_NOTIMPL.
  std::vector<RECT> bounds;
  // Counts MoveFocus calls; the reason passed is ignored.
  int focus_moves = 0;
  // Counts NotifyParentWindowPositionChanged calls.
  int moves = 0;
  bool closed = false;
  std::optional<bool> external_drop;
  BOOL visible = TRUE;           // a new view is visible
  std::vector<bool> visibility;  // every put_IsVisible
};

// Creates controllers lazily and builds responses from the view's arguments. The responses stay
// owned here, so FakeResourceArgs::response points into this vector.
class FakeEnvironment final : public FakeUnknown<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : FakeUnknown({IID_ICoreWebView2Environment}) {}
  // Does not complete. It keeps the parent window and the handler until
  // FakeWebView2::finish_controller calls it. A second call replaces the first stored handler.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    parent_window = parent;
    controller_done = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    // Owned through the responses vector so the object outlives the event arguments that point at
    // it.
    auto response = std::make_unique<FakeResponse>();
    response->status = status;
    response->reason = reason;
    response->headers = headers;
    if (content != nullptr) {
      LARGE_INTEGER zero{};
      // The stream is rewound first because its position may sit at the end after being written.
      // It is then read in 4096-byte chunks until a read fails or returns nothing. For example, a
      // 10000-byte stream reads 4096, 4096 and 1808 bytes, then 0.
      content->Seek(zero, STREAM_SEEK_SET, nullptr);
      char chunk[4096];
      ULONG read = 0;
      while (SUCCEEDED(content->Read(chunk, sizeof chunk, &read)) && read > 0) {
        response->body.append(chunk, read);
      }
    }
    // The reference handed out goes to the caller, as COM requires. Ownership stays with
    // responses, so the count shows what the view still holds.
    response->AddRef();
    *out = response.get();
    responses.push_back(std::move(response));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* eventHandler,
                                 EventRegistrationToken* token) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
    return E_NOTIMPL;
  }

  // The HWND the view asked to host the controller in, saved so a test can compare it.
  HWND parent_window = nullptr;
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_done;
  // Every response made so far, in creation order.
  std::vector<std::unique_ptr<FakeResponse>> responses;
};

// The loader's entry point and everything behind it; one at a time (the entry point is a plain
// function).
class FakeWebView2 {
 public:
  // Registers this object as the one the static entry point finds, and the destructor clears it.
  // Only one may be alive at a time: with two, the newer one wins, and destroying either leaves no
  // fake for create_environment to use.
  FakeWebView2() { current() = this; }
  ~FakeWebView2() { current() = nullptr; }

  // The returned start uses the static create_environment, so calling it reaches whichever fake is
  // current. The folder defaults to a fixed test path.
  WebView2Start start(std::wstring user_data_folder = L"C:\\users\\test\\profile") {
    WebView2Start start;
    start.create_environment = &create_environment;
    start.user_data_folder = std::move(user_data_folder);
    return start;
  }

  // Completes the environment, then the controller, as the runtime would once it has started.
  void bring_up() {
    // The environment must come first: the controller handler exists only after the view's
    // environment callback has called CreateCoreWebView2Controller.
    finish_environment();
    finish_controller();
  }
  void finish_environment() {
    // Moving out empties the stored handler, so each completion runs at most once. Calling this
    // again, or before the view started, does nothing.
    if (auto done = std::move(environment_done)) done->Invoke(S_OK, &environment);
  }
  void finish_controller() {
    // Does nothing unless the view has already asked the environment for a controller.
    if (auto done = std::move(environment.controller_done)) done->Invoke(S_OK, &controller);
  }

  FakeCoreWebView& webview() { return controller.webview; }

  // A failing value here makes the entry point return it without keeping the handler, so
  // finish_environment then has nothing to complete.
  HRESULT answer = S_OK;  // what the entry point returns
  std::wstring user_data_folder;
  // True when the view passed an environment options object, false for null.
  bool options_given = false;
  // The view's environment completion handler, held until finish_environment calls it.
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environment_done;
  FakeEnvironment environment;
  FakeController controller;

 private:
  // A function-local static gives the header a single registration point without a definition in a
  // source file.
  static FakeWebView2*& current() {
    static FakeWebView2* fake = nullptr;
    return fake;
  }
  static HRESULT STDAPICALLTYPE
  create_environment(PCWSTR, PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The folder and options are recorded before answer is checked, so a test can inspect them
    // even when startup is made to fail. A null folder is recorded as empty.
    FakeWebView2& fake = *current();
    fake.user_data_folder = folder != nullptr ? folder : L"";
    fake.options_given = options != nullptr;
    if (FAILED(fake.answer)) return fake.answer;
    fake.environment_done =
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(handler);
    return S_OK;
  }
};

}  // namespace tw::runtime::testing

#pragma GCC diagnostic pop
