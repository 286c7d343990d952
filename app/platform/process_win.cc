// Children through CreateProcessW: no console window, and only the child's own pipe ends are
// inherited (an explicit handle list), so a child never holds another child's pipes open.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "app/platform/process.h"
#include "base/os_error.h"

namespace tw {

namespace {

using base::os_error_text;

Error last_error() {
  return make_error(os_error_text(static_cast<int>(GetLastError())));
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The child's end is inheritable, the parent's end is not.
Status make_pipe(bool child_reads, Handle& parent_end, Handle& child_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return last_error();
  Handle r(read);
  Handle w(write);
  parent_end = child_reads ? std::move(w) : std::move(r);
  child_end = child_reads ? std::move(r) : std::move(w);
  if (!SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0)) return last_error();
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

std::wstring_view variable_name(std::wstring_view entry) {
  // "=C:=C:\dir" style entries start with the separator itself.
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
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
  for (const auto& [name, value] : additions) {
    const std::wstring wide_name = to_wide(name);
    std::wstring entry = wide_name + L"=" + to_wide(value);
    bool replaced = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!same_name(variable_name(*it), wide_name)) {
        ++it;
      } else if (!replaced) {
        *it = entry;
        replaced = true;
        ++it;
      } else {
        it = entries.erase(it);
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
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

Result<Process> Process::spawn(const ProcessOptions& options, int* os_code) {
  if (os_code != nullptr) *os_code = 0;
  const bool detached = options.detached;
  Handle parent[3];
  Handle child[3];
  const bool wanted[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (detached) continue;  // no standard handles at all
    if (wanted[i]) {
      TW_TRY(make_pipe(i == 0, parent[i], child[i]));
    } else {
      child[i] = inheritable_copy(which[i]);
    }
  }
  std::vector<HANDLE> inherited;
  for (auto& h : child) {
    if (h.get() != nullptr) inherited.push_back(h.get());
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = detached ? 0 : STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = child[0].get();
  info.StartupInfo.hStdOutput = child[1].get();
  info.StartupInfo.hStdError = child[2].get();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (detached) flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  const bool grouped = options.own_process_group && !detached;
  std::optional<AttributeList> attributes;
  if (!inherited.empty()) {
    attributes.emplace(inherited);
    if (attributes->get() == nullptr) return last_error();
    info.lpAttributeList = attributes->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Suspended until it is in its job, so nothing it starts can escape the job.
  if (grouped) flags |= CREATE_SUSPENDED;

  std::wstring command_line = to_wide(windows_command_line(options.program, options.arguments));
  std::wstring environment = environment_block(options.environment);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                      inherited.empty() ? FALSE : TRUE, flags, environment.data(), nullptr,
                      &info.StartupInfo, &pi)) {
    const DWORD code = GetLastError();
    if (os_code != nullptr) *os_code = static_cast<int>(code);
    if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) &&
        is_bare_name(options.program)) {
      return make_error("program not found");
    }
    return make_error(os_error_text(static_cast<int>(code)));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  Handle job;
  if (grouped) {
    auto fail = [&] {
      Error e = last_error();
      TerminateProcess(process.get(), 1);
      return e;
    };
    job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) return fail();
    if (options.kill_on_drop) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        return fail();
      }
    }
    if (!AssignProcessToJobObject(job.get(), process.get())) return fail();
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return fail();
  }

  Process out;
  out.pid_ = pi.dwProcessId;
  out.reaped_ = false;
  out.grouped_ = grouped;
  out.kill_on_drop_ = options.kill_on_drop && !detached;
  out.process_ = process.release();
  out.job_ = job.release();
  out.in_ = parent[0].release();
  out.out_ = parent[1].release();
  out.err_ = parent[2].release();
  if (out.in_ == nullptr) out.in_ = kInvalidHandle;
  if (out.out_ == nullptr) out.out_ = kInvalidHandle;
  if (out.err_ == nullptr) out.err_ = kInvalidHandle;
  return out;
}

Result<unsigned long> Process::wait() {
  if (process_ == nullptr) return make_error("no child process to wait for");
  if (reaped_) return exit_code_;
  if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return last_error();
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
      Error e = last_error();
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
    if (n == 0) return last_error();
    if (n < path.size()) {
      path.resize(n);
      return to_utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tw
