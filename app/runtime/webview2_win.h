#pragma once
// The page of a shell window in WebView2, as the WebKitGTK view has it on the other platform:
// the embedded front end served on the shell's own origin from the view's resource requests, the
// command bridge (its scripts before any page script, messages taken only from the shell's own
// pages, answers evaluated in the page), navigation kept on the shell's pages, links and new
// windows for the web handed to the system's default handler, and the view's settings from the
// window record.

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/app_config.h"
#include "app/runtime/webview_shell.h"
#include "app/runtime/webview_win.h"
#include "base/error.h"

namespace tw::runtime {

// The loader's CreateCoreWebView2EnvironmentWithOptions.
using CreateWebView2Environment = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

struct WebView2Start {
  // Null when there is no loader; `missing` then says why.
  CreateWebView2Environment create_environment = nullptr;
  Error missing;
  // The profile: a folder of the user's own, kept across runs.
  std::wstring user_data_folder;
};

// Main thread. Fills `window`'s client area; the view comes up asynchronously. Where WebView2
// cannot be started, or its process goes later, the window shows kWebViewUnavailableText and
// standard error gets one line with the cause.
std::unique_ptr<WindowContent> create_webview2_content(HWND window, App& app,
                                                       const WindowConfig& config,
                                                       WebView2Start start);

// The script that gives the page the message handlers it posts to, over WebView2's one channel.
std::string webview2_message_handlers_script();

// The line written to standard error when the window has no web view.
std::string webview_unavailable_line(std::string_view cause);

}  // namespace tw::runtime
