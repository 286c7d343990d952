#pragma once
// Process start: the generated context built on a thread of its own, the application assembled
// and given the main thread, and the handler of its run events.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/webview_shell.h"
#include "app/shell/config.h"
#include "base/owned_thread.h"

namespace tw::shell {

inline constexpr std::string_view kContextThreadName = "generated vorra context creation";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextPanicLine =
    "the generated Vorra `Context` panicked during creation\n";
inline constexpr int kContextPanicExitCode = 101;
// How long the exit waits for the background threads before it goes without them.
inline constexpr std::chrono::seconds kExitJoinDeadline{5};

// The process's main function; `arguments` start with the program path.
int app_main(std::vector<std::string> arguments);
[[noreturn]] void run(std::vector<std::string> arguments);
// On exit: stops and joins the background threads and the bridge.
void run_event_handler(runtime::App& app, runtime::RunEvent event);
// Stops the application's threads, the bridge and the child reaper; the names of the threads
// that did not end by `deadline`.
std::vector<std::string> stop_background_work(runtime::App& app, ThreadDeadline deadline);

// Runs `builder` on the context-creation thread and waits for it. A thread that cannot be
// created ends the process with "unable to create thread with 8MiB stack"; a builder that fails
// (or throws) ends it with the panic line and exit code 101.
runtime::AppContext build_context_on_thread(std::function<Result<runtime::AppContext>()> builder);

// Runs `body` on a new thread with that name and stack size and joins it. The error is the
// operating system's text when the thread cannot be created.
Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size,
                                std::function<void()> body);

// The TLS layer's default provider for the process; one installed earlier is kept.
void install_default_tls_provider();

// Writes the message and a line feed to standard error and ends the process with status 1.
[[noreturn]] void fatal_error(const std::string& message);

}  // namespace tw::shell
