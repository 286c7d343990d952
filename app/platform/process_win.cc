// Children through CreateProcessW: no console window, and only the child's own pipe ends are
// inherited (an explicit handle list), so a child never holds another child's pipes open.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <utility>

#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/unique_handle_win.h"
#include "base/wide_text.h"

namespace tw {

namespace {

using Handle = UniqueHandle;

// The child's end is inheritable, the parent's end is not.
Status make_pipe(bool child_reads, Handle& parent_end, Handle& child_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return last_os_error();
  Handle r(read);
  Handle w(write);
  parent_end = child_reads ? std::move(w) : std::move(r);
  child_end = child_reads ? std::move(r) : std::move(w);
  if (!SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0)) return last_os_error();
  return {};
}

// A stream that is not piped goes to the parent's own one, when there is one.
Handle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : additions) {
    wide.emplace_back(to_wide(name), to_wide(value));
  }
  entries = merge_environment(std::move(entries), wide, &same_name);
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool is_bare_name(const std::string& program) {
  return program.find_first_of("\\/:") == std::string::npos;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The child's standard handles and the parent's ends of the pipes among them; none at all for
// a detached child.
struct StandardHandles {
  Handle parent[3];
  Handle child[3];
};

Result<StandardHandles> standard_handles(const ProcessOptions& options) {
  StandardHandles handles;
  if (options.detached) return handles;
  const bool wanted[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i]) {
      TW_TRY(make_pipe(i == 0, handles.parent[i], handles.child[i]));
    } else {
      handles.child[i] = inheritable_copy(which[i]);
    }
  }
  return handles;
}

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// Suspended when it goes into a job, so nothing it starts can escape the job.
Result<Started> start_program(const ProcessOptions& options, const StandardHandles& handles,
                              bool grouped) {
  std::vector<HANDLE> inherited;
  for (const auto& h : handles.child) {
    if (h) inherited.push_back(h.get());
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = options.detached ? 0 : STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = handles.child[0].get();
  info.StartupInfo.hStdOutput = handles.child[1].get();
  info.StartupInfo.hStdError = handles.child[2].get();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (options.detached) {
    flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  }
  std::optional<AttributeList> attributes;
  if (!inherited.empty()) {
    attributes.emplace(inherited);
    if (attributes->get() == nullptr) return last_os_error();
    info.lpAttributeList = attributes->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (grouped) flags |= CREATE_SUSPENDED;

  std::wstring command_line = to_wide(windows_command_line(options.program, options.arguments));
  std::wstring environment = environment_block(options.environment);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                      inherited.empty() ? FALSE : TRUE, flags, environment.data(), nullptr,
                      &info.StartupInfo, &pi)) {
    const DWORD code = GetLastError();
    if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) &&
        is_bare_name(options.program)) {
      return Error{"program not found", ErrorKind::kNotFound, static_cast<int>(code)};
    }
    return os_error(static_cast<int>(code));
  }
  return Started{Handle(pi.hProcess), Handle(pi.hThread), pi.dwProcessId};
}

// The suspended child's job, which ends it with the job's last handle when asked to; then the
// child runs. A child that cannot go into its job is ended.
Result<Handle> run_in_job(const Started& started, bool kill_on_drop) {
  const auto fail = [&] {
    Error e = last_os_error();
    TerminateProcess(started.process.get(), 1);
    return e;
  };
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail();
  if (kill_on_drop) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      return fail();
    }
  }
  if (!AssignProcessToJobObject(job.get(), started.process.get())) return fail();
  if (ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) return fail();
  return job;
}

}  // namespace

void Process::reset() {
  for (NativeHandle* h : {&in_, &out_, &err_}) {
    if (*h != kInvalidHandle) CloseHandle(*h);
    *h = kInvalidHandle;
  }
  if (kill_on_drop_ && !reaped_) kill_tree();
  if (job_ != nullptr) {
    // What the child started outlives its normal end: the job stops ending its members when
    // closed (kill-on-close stays only for a child that still runs, or an owner that dies).
    if (reaped_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
      SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &none, sizeof none);
    }
    CloseHandle(job_);
  }
  if (process_ != nullptr) CloseHandle(process_);
  job_ = nullptr;
  process_ = nullptr;
  pid_ = 0;
  reaped_ = true;
  grouped_ = false;
  kill_on_drop_ = false;
}

Result<Process> Process::spawn(const ProcessOptions& options) {
  const bool grouped = options.own_process_group && !options.detached;
  TW_ASSIGN_OR_RETURN(StandardHandles handles, standard_handles(options));
  TW_ASSIGN_OR_RETURN(Started started, start_program(options, handles, grouped));
  Handle job;
  if (grouped) {
    TW_ASSIGN_OR_RETURN(job, run_in_job(started, options.kill_on_drop));
  }

  Process out;
  out.pid_ = started.pid;
  out.reaped_ = false;
  out.grouped_ = grouped;
  out.kill_on_drop_ = options.kill_on_drop && !options.detached;
  out.process_ = started.process.release();
  out.job_ = job.release();
  NativeHandle* ends[3] = {&out.in_, &out.out_, &out.err_};
  for (int i = 0; i < 3; ++i) {
    if (handles.parent[i]) *ends[i] = handles.parent[i].release();
  }
  return out;
}

Result<unsigned long> Process::wait() {
  if (process_ == nullptr) return make_error("no child process to wait for");
  if (reaped_) return exit_code_;
  if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return last_os_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return last_os_error();
  reaped_ = true;
  exit_code_ = code;
  return exit_code_;
}

std::optional<unsigned long> Process::try_wait() {
  if (process_ == nullptr) return std::nullopt;
  if (reaped_) return exit_code_;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
  reaped_ = true;
  exit_code_ = code;
  return exit_code_;
}

NativeHandle Process::exit_notifier() const {
  return process_;
}

void Process::kill_tree() {
  if (job_ != nullptr) {
    TerminateJobObject(job_, 1);
  } else if (process_ != nullptr && !reaped_) {
    TerminateProcess(process_, 1);
  }
}

namespace {

struct Reader {
  HANDLE pipe = nullptr;
  std::string data;
};

DWORD WINAPI read_to_end(void* param) {
  auto* reader = static_cast<Reader*>(param);
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(reader->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    reader->data.append(buffer, n);
  }
  return 0;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessOptions& options,
                                  std::optional<std::chrono::milliseconds> deadline) {
  using Clock = std::chrono::steady_clock;
  const auto until = deadline ? std::optional(Clock::now() + *deadline) : std::nullopt;
  TW_ASSIGN_OR_RETURN(auto spawned, Process::spawn(options));
  Process& child = spawned;
  Handle(child.take_stdin()).reset();
  Handle out(child.take_stdout());
  Handle err(child.take_stderr());

  // Anonymous pipes have no overlapped reads: one thread per stream, cancellable at the end.
  Reader readers[2];
  Handle threads[2];
  std::vector<HANDLE> waits;
  HANDLE pipes[2] = {out.get(), err.get()};
  for (int i = 0; i < 2; ++i) {
    if (pipes[i] == nullptr || pipes[i] == INVALID_HANDLE_VALUE) continue;
    readers[i].pipe = pipes[i];
    threads[i] = Handle(CreateThread(nullptr, 0, read_to_end, &readers[i], 0, nullptr));
    if (threads[i].get() == nullptr) {
      Error e = last_os_error();
      child.kill_tree();
      for (auto& t : threads) {
        if (t.get() == nullptr) continue;
        while (WaitForSingleObject(t.get(), 50) == WAIT_TIMEOUT) CancelSynchronousIo(t.get());
      }
      return e;
    }
    waits.push_back(threads[i].get());
  }
  waits.push_back(child.process_);

  ProcessOutput result;
  DWORD timeout = INFINITE;
  if (until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7ffffffe));
  }
  const DWORD waited = waits.empty() ? WAIT_OBJECT_0
                                     : WaitForMultipleObjects(static_cast<DWORD>(waits.size()),
                                                              waits.data(), TRUE, timeout);
  if (waited == WAIT_TIMEOUT) {
    result.timed_out = true;
    child.kill_tree();
  }
  for (auto& t : threads) {
    if (t.get() == nullptr) continue;
    // A killed tree closes its pipe ends; a reader still blocked after that is cancelled.
    while (WaitForSingleObject(t.get(), 50) == WAIT_TIMEOUT) CancelSynchronousIo(t.get());
  }
  result.out = std::move(readers[0].data);
  result.err = std::move(readers[1].data);
  TW_ASSIGN_OR_RETURN(auto code, child.wait());
  result.exit_code = code;
  return result;
}

Result<std::string> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return last_os_error();
    if (n < path.size()) {
      path.resize(n);
      return to_utf8_lossy(path);
    }
    path.resize(path.size() * 2);
  }
}

// A job object holds a grouped tree: nothing beside the program is needed.
Status process_groups_available() {
  return {};
}

}  // namespace tw
