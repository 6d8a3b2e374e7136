#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/faults.h"
#include "platform/internal/utf16_windows.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace gw::platform {
namespace {

using internal::narrow;
using internal::widen;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Error lastError(const std::string& what) {
  const DWORD code = GetLastError();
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

// A sorted, double-NUL-terminated environment block: ours plus `extra`.
std::wstring buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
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
  for (const auto& [name, value] : extra) vars[widen(name)] = widen(value);
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name;
    out.push_back(L'=');
    out += value;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string wanted(name);
  // Only what CreateProcessW starts by itself: a .bat or .cmd file would run
  // through cmd.exe, whose quoting rules differ from the ones used to build
  // the command line, so an argument could become a second command.
  std::vector<std::string> exts;
  for (const auto& e : text::Split(GetEnv("PATHEXT").value_or(".COM;.EXE"), ";")) {
    const std::string ext = text::ToLower(e);
    if (ext == ".com" || ext == ".exe") exts.push_back(ext);
  }
  if (exts.empty()) exts = {".com", ".exe"};
  const auto runnable = [&](const std::string& n) {
    const auto dot = n.rfind('.');
    if (dot == std::string::npos || n.find_first_of("\\/", dot) != std::string::npos) return false;
    const std::string ext = text::ToLower(n.substr(dot));
    return ext == ".com" || ext == ".exe";
  };
  const auto probe = [&](const std::string& base) -> std::optional<std::string> {
    if (runnable(base) && isFile(base)) return base;
    for (const auto& e : exts) {
      if (isFile(base + e)) return base + e;
    }
    return std::nullopt;
  };
  if (wanted.find_first_of("\\/:") != std::string::npos) {
    if (auto hit = probe(wanted)) return *hit;
  } else if (!wanted.empty()) {
    for (const auto& dir : text::Split(GetEnv("PATH").value_or(""), ";")) {
      if (dir.empty()) continue;
      if (auto hit = probe(JoinPath(dir, wanted))) return *hit;
    }
  }
  return Error(text::Sprintf("exec: %s: executable file not found in %%PATH%%", text::Quote(wanted).c_str()),
               ErrorKind::NotFound);
}

Result<std::string> RunOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
  GW_TRY(ctx.Check());
  GW_TRY(internal::Injected(FaultOp::Start, program));
  GW_ASSIGN_OR_RETURN(const std::string path, LookPath(program));

  // The child's three standard handles are inheritable, and the handle list
  // below makes them the only ones it inherits: without it, a child started
  // at the same time by another task would inherit this pipe's write end too
  // and keep our read open for as long as it lives.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &sa, 0)) return lastError("CreatePipe");
  Handle out_read(read_raw);
  Handle out_write(write_raw);
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  Handle null_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (null_in.h == INVALID_HANDLE_VALUE || null_err.h == INVALID_HANDLE_VALUE) return lastError("open NUL");

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return lastError("InitializeProcThreadAttributeList");
  struct AttrsCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrsCleanup() { DeleteProcThreadAttributeList(list); }
  } attrs_cleanup{attrs};
  HANDLE inherited[3] = {null_in.h, out_write.h, null_err.h};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return lastError("UpdateProcThreadAttribute");
  }

  // The child and everything it starts live in a job, so that ending the
  // child on a cancellation ends its descendants too, and closing the job
  // (our last handle) takes them down if this process dies first.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return lastError("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring line;
  appendArg(line, widen(path));
  for (const auto& a : args) appendArg(line, widen(a));
  std::wstring env = buildEnv(options.env);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = null_err.h;
  si.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (options.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(path).c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                      &si.StartupInfo, &pi)) {
    return lastError("exec " + path);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Inside a job that forbids nesting (old systems), the child still runs;
  // only its own process can then be ended.
  const bool in_job = AssignProcessToJobObject(job.h, process.h) != FALSE;
  ResumeThread(thread.h);
  out_write.reset();
  const auto kill_all = [&] {
    if (in_job) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
  };

  // The pipe is read on a helper thread so this one can wait for the
  // process and for the context at once.
  std::string output;
  std::atomic<bool> too_large = false;
  Handle reader_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread reader([&] {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(out_read.h, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (output.size() + got > options.max_output) {
        too_large = true;
        kill_all();
        break;
      }
      output.append(buf, got);
    }
    SetEvent(reader_done.h);
  });
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto registration = ctx.OnDone([h = wake.h] { SetEvent(h); });
  HANDLE waits[2] = {process.h, wake.h};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    kill_all();
    WaitForSingleObject(process.h, INFINITE);
  }
  // The child has ended. What it wrote is still in the pipe and is read to
  // the end; a descendant left behind would keep the pipe open, so the job
  // ends it, and a read that still does not finish is cancelled.
  if (in_job) TerminateJobObject(job.h, 1);
  while (WaitForSingleObject(reader_done.h, 200) != WAIT_OBJECT_0) CancelIoEx(out_read.h, nullptr);
  reader.join();
  registration = DoneRegistration();

  if (ctx.Done()) return ctx.Check().error();
  if (too_large) {
    return Error(text::Sprintf("%s: sortie de plus de %zu octets", path.c_str(), options.max_output),
                 ErrorKind::TooLarge);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  if (code != 0) return Error(text::Sprintf("exit status %lu", static_cast<unsigned long>(code)));
  return output;
}

}  // namespace gw::platform

#endif  // _WIN32
