/*
 * Runs a program through CreateProcessW and follows it by process handle instead of by pid. Start
 * turns the arguments into one quoted command line, the environment into a block and the standard
 * streams into inheritable handles, then keeps the process handle, and for own_group a job handle,
 * in Impl. Wait blocks on the process handle together with an event that the context sets. The
 * open handle goes on naming the same process after it has ended, so Kill needs no reaped flag or
 * lock.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "platform/faults.h"
#include "platform/child.h"
#include "platform/internal/utf16_windows.h"

namespace gw::platform {

namespace {

using internal::narrow;
using internal::widen;

// Closes its handle at scope end, which is what cleans up on the early returns of Start. Both null
// and INVALID_HANDLE_VALUE count as empty, since Windows calls differ in which one they return on
// failure.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h);
    h = nullptr;
  }
};

// The default argument reads the error code at the call, before FormatMessageW or LocalFree can
// change it. A code the system has no text for is shown as its number.
Error lastError(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* msg = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg != nullptr ? narrow(msg) : text::Sprintf("error %lu", static_cast<unsigned long>(code));
  if (msg != nullptr) LocalFree(msg);
  return Error(what + ": " + std::string(text::TrimSpace(text)));
}

// Quotes one argument the way CommandLineToArgvW reads it back.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Backslashes are special only before a quote, so they are counted until the next character
      // is known. One backslash and a quote inside an argument become 1 * 2 + 1 = 3 backslashes
      // and the quote.
      line.append(backslashes * 2 + 1, L'\\');
      line.push_back(c);
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      line.push_back(c);
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// A sorted, double-NUL-terminated environment block: ours without `unset`,
// with `extra` laid over it.
std::wstring buildEnv(const ChildOptions& options) {
  // Windows ignores case in variable names, so Path and PATH share one entry; assigning to an
  // existing entry keeps the spelling it had.
  struct Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, Less> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      const auto eq = entry.find(L'=', 1);  // names like "=C:" begin with '='
      if (eq == std::wstring_view::npos) continue;
      vars[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& name : options.unset_env) vars.erase(widen(name));
  for (const auto& [name, value] : options.env) vars[widen(name)] = widen(value);
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name;
    out.push_back(L'=');
    out += value;
    out.push_back(L'\0');
  }
  // Ends the block after the last entry's own NUL. With no entries, the string's built-in
  // terminator supplies the second one.
  out.push_back(L'\0');
  return out;
}

// An inheritable copy of one of our standard handles; none when we have none.
HANDLE inheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

}  // namespace

struct Child::Impl {
  Handle process;
  Handle job;  // own_group only
  DWORD pid = 0;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

Result<std::unique_ptr<Child>> Child::Start(const std::string& program, const std::vector<std::string>& args,
                                            const ChildOptions& options) {
  GW_TRY(internal::Injected(FaultOp::Start, program));
  std::wstring line;
  appendArg(line, widen(program));
  for (const auto& a : args) appendArg(line, widen(a));
  std::wstring env = buildEnv(options);

  // The standard handles the child gets, and only those: a handle list keeps
  // every other inheritable handle of this process out of the child.
  Handle in, out, err;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!options.output_file.empty()) {
    in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    // Appending keeps the lines of a child and of the programs it starts
    // whole when they share the file.
    out.h = CreateFileW(widen(options.output_file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!out.valid()) return lastError("open " + options.output_file);
    // A second handle to the same open file, so out and err each close their own.
    if (!DuplicateHandle(GetCurrentProcess(), out.h, GetCurrentProcess(), &err.h, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return lastError("DuplicateHandle");
    }
  } else {
    in.h = inheritableCopy(STD_INPUT_HANDLE);
    out.h = inheritableCopy(STD_OUTPUT_HANDLE);
    err.h = inheritableCopy(STD_ERROR_HANDLE);
  }
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in.h, out.h, err.h}) {
    // Missing handles are left out; if none remain, no list is set and CreateProcessW is told to
    // inherit nothing.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) inherit.push_back(h);
  }

  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports the buffer size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return lastError("InitializeProcThreadAttributeList");
  // Declared after attr_buf and inherit, so the list is deleted while the memory it uses is still
  // there.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return lastError("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = err.h;
  si.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.detach) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  if (options.own_group) flags |= CREATE_SUSPENDED;

  auto impl = std::make_unique<Impl>();
  if (options.own_group) {
    impl->job.h = CreateJobObjectW(nullptr, nullptr);
    if (!impl->job.valid()) return lastError("CreateJobObject");
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags, env.data(),
                      nullptr, &si.StartupInfo, &pi)) {
    return lastError("exec " + program);
  }
  impl->process.h = pi.hProcess;
  impl->pid = pi.dwProcessId;
  Handle thread(pi.hThread);
  if (options.own_group) {
    // Assigned before its first instruction, so every program it starts
    // belongs to the job too.
    if (!AssignProcessToJobObject(impl->job.h, pi.hProcess)) {
      // Built before TerminateProcess can overwrite the last error. The child is still suspended
      // and has run nothing of its own.
      Error e = lastError("AssignProcessToJobObject");
      TerminateProcess(pi.hProcess, 1);
      return e;
    }
    ResumeThread(pi.hThread);
  }
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

std::int64_t Child::Pid() const { return impl_->pid; }

Result<int> Child::Wait(const Context& ctx) {
  // Manual reset keeps the event set, so a context that ends before the wait begins is still seen.
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) return lastError("CreateEvent");
  auto registration = ctx.OnDone([h = wake.h] { SetEvent(h); });
  HANDLE waits[2] = {impl_->process.h, wake.h};
  // When both are signalled the lower index is returned, so a finished child wins over an ended
  // context.
  const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  registration = DoneRegistration();
  if (which != WAIT_OBJECT_0) {
    if (ctx.Done()) return ctx.Check().error();
    return lastError("WaitForMultipleObjects");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.h, &code)) return lastError("GetExitCodeProcess");
  // Codes above the int range turn negative: 0xC0000005 comes back as -1073741819.
  return static_cast<int>(code);
}

// The 1 becomes the exit code of the child it ends, so Wait then returns 1 where POSIX gives 137.
void Child::Kill() { TerminateProcess(impl_->process.h, 1); }

void Child::KillTree() {
  if (impl_->job.valid()) TerminateJobObject(impl_->job.h, 1);
  Kill();
}

}  // namespace gw::platform

#endif  // _WIN32
