#pragma once
// Child processes with piped standard streams: the status probe's client run, and the SSH
// server's exec children (own process group / job, killed as a tree).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline const NativeHandle kInvalidHandle = nullptr;
#else
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

struct ProcessOptions {
  // A path, or a bare name searched on PATH by the platform's own rules.
  std::string program;
  std::vector<std::string> arguments;  // without the program itself
  // Added to (or replacing in) the parent's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  bool pipe_stdin = false;  // otherwise inherited (POSIX) / not redirected (Windows)
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Windows: a job. POSIX: a supervising process that adopts every descendant, also those
  // that leave the group or the session, with the child leading a process group of its own.
  // Either way kill_tree reaches the whole tree. What the child started outlives the child's
  // normal end: once it was reaped, dropping the object leaves the rest of the tree alone.
  bool own_process_group = false;
  // Terminate (as a tree when grouped) when the Process object is destroyed unreaped; also
  // when the owning process dies while the child runs.
  bool kill_on_drop = false;
  // A program that lives on by itself: its own session (POSIX) or no console (Windows), every
  // standard stream on the null device, default signals. The pipe, group and kill-on-drop
  // options do not apply; once dropped, the child reaper collects its exit.
  bool detached = false;
};

struct ProcessOutput;
struct SupervisorPlan;

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // "program not found" when a bare name is found nowhere on PATH. The error's `os_code` is the
  // errno (POSIX) or GetLastError (Windows) value behind a failure.
  static Result<Process> spawn(const ProcessOptions& options);

  unsigned long pid() const { return pid_; }

  // The parent's ends of the pipes; the caller may take ownership (set to invalid here).
  NativeHandle take_stdin();
  NativeHandle take_stdout();
  NativeHandle take_stderr();

  // Blocks until the child exits; its exit code (POSIX: 128 + signal for a killed child).
  Result<unsigned long> wait();
  // Non-blocking: the exit code once the child has ended.
  std::optional<unsigned long> try_wait();
  // Ends the child at once (its whole tree when grouped); ignores every failure. Never
  // signals an id that may have been reused.
  void kill_tree();
  // Readable (POSIX) or signalled (Windows) once try_wait can tell the exit code; invalid
  // when there is none to wait on.
  NativeHandle exit_notifier() const;

 private:
  friend Result<ProcessOutput> run_process(const ProcessOptions&,
                                           std::optional<std::chrono::milliseconds>);
  void reset();
  unsigned long pid_ = 0;
  bool reaped_ = true;
  bool grouped_ = false;
  bool kill_on_drop_ = false;
  unsigned long exit_code_ = 0;  // once reaped
  NativeHandle in_ = kInvalidHandle;
  NativeHandle out_ = kInvalidHandle;
  NativeHandle err_ = kInvalidHandle;
#ifdef _WIN32
  void* process_ = nullptr;
  void* job_ = nullptr;
#else
  // A grouped child's supervisor and this end of the socket to it.
  unsigned long supervisor_ = 0;
  int supervisor_socket_ = -1;
  bool take_report(bool block);
  Status start_supervised(SupervisorPlan plan);
#endif
};

// run_process: a piped standard input is closed at once, so the child reads end of input.
struct ProcessOutput {
  unsigned long exit_code = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to the end, draining both pipes concurrently. With a deadline, a child still running
// then is killed (as a tree when grouped) and `timed_out` is set.
Result<ProcessOutput> run_process(const ProcessOptions& options,
                                  std::optional<std::chrono::milliseconds> deadline = {});

// The child's environment: the parent's `entries` ("NAME=value") where each addition replaces
// the first entry of its name in place and drops the others, or else comes last. `same_name`
// compares two names the platform's way. (Windows keeps its drive entries, "=C:=C:\dir", under
// a name that starts with the "=".)
template <class Char>
std::vector<std::basic_string<Char>> merge_environment(
    std::vector<std::basic_string<Char>> entries,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& additions,
    bool (*same_name)(std::basic_string_view<Char>, std::basic_string_view<Char>));

// The running executable's full path.
Result<std::string> current_executable_path();

// Whether a child of its own process group can be started here. On Linux that takes the process
// supervisor, and the error says where it was looked for; elsewhere it always can.
Status process_groups_available();

// The Windows command line for a program and its arguments, written so that
// CommandLineToArgvW gives them back: an empty argument or one with a blank or tab is quoted,
// a double quote is escaped with a backslash, and backslashes right before a double quote (or
// the closing quote) are doubled.
std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& arguments);

}  // namespace tw
