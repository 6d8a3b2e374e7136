/*
 * Runs a program through CreateProcessW with its output redirected to two pipes, each drained by
 * its own thread while the caller waits for the process. The command line is quoted and the
 * environment block built by hand, as that call takes flat text for both. Threads are joined only
 * after the process has ended, and results are returned after that.
 */
#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/cli_runner.h"

namespace gw::testing {
namespace {

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted; a length of 0 would be an error, hence the early return.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes an argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are special only in front of a quote.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  // An empty argument must still be written as "", or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: one backslash and a quote turn into three and
    // the quote. Before other characters they stay as they are.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line.push_back(c);
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring environmentBlock(const std::map<std::string, std::string>& changes) {
  struct Less {
    // Windows ignores case in variable names, so a change to PATH must replace an inherited Path
    // instead of adding a second entry.
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, Less> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Some entries, such as the per-drive folders, start with '='. Searching from 1 keeps that
      // sign in the name.
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring_view::npos) vars[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    if (value == "\x01") {
      vars.erase(widen(name));
    } else {
      vars[widen(name)] = widen(value);
    }
  }
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  // Each entry ends with its own null; this extra one ends the block.
  out.push_back(L'\0');
  return out;
}

// Reads one pipe to its end on a thread of its own.
struct Drain {
  HANDLE pipe;
  std::string* sink;
  const std::function<void(std::string_view)>* on_data;
  std::thread thread;
  // The thread keeps a pointer to this object, so it must stay in place until the thread is
  // joined.
  void start() {
    thread = std::thread([this] {
      char buf[4096];
      DWORD got = 0;
      // Fails once the last write end is closed, which is the normal end of the output.
      while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
        sink->append(buf, got);
        if (on_data != nullptr && *on_data) (*on_data)(*sink);
      }
    });
  }
};

}  // namespace

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int timeout_seconds,
                     const std::function<void(int pid)>& on_start,
                     const std::function<void(std::string_view out)>& on_output) {
  CliResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return result;
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) return result;
  // The read ends stay on this side; only the write ends and the null input are meant to be
  // inherited.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring line;
  appendArg(line, widen(program));
  for (const auto& a : args) appendArg(line, widen(a));
  std::wstring block = environmentBlock(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = null_in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  // A (hidden) console of its own, so that Interrupt can reach it alone, the
  // way Ctrl+C in its window would.
  const BOOL started = CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, block.data(), nullptr, &si, &pi);
  // While this side held the write ends, the drain threads would never see the end of the output.
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return result;
  }
  CloseHandle(pi.hThread);
  Drain out{out_r, &result.out, &on_output, {}};
  Drain err{err_r, &result.err, nullptr, {}};
  // Started before the wait: a program that fills a pipe nobody reads would stall until the
  // timeout.
  out.start();
  err.start();
  if (on_start) on_start(static_cast<int>(pi.dwProcessId));
  bool timed_out = false;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_seconds) * 1000) != WAIT_OBJECT_0) {
    timed_out = true;
    TerminateProcess(pi.hProcess, 1);
    // TerminateProcess only starts the end, so the process is waited for before its code is read.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // After the joins no thread writes to result and on_output is not called again.
  out.thread.join();
  err.thread.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  result.code = timed_out ? -1 : static_cast<int>(code);
  return result;
}

bool Interrupt(int pid) {
  // Ctrl+C goes to every process of a console: join the program's console
  // for the time of sending it, ignoring it here meanwhile.
  static std::mutex mu;
  // The console belongs to the whole process, so two threads must not switch it at once.
  std::lock_guard lock(mu);
  // A process can have one console at most; AttachConsole fails while the old one is held.
  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(pid))) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
  FreeConsole();
  return sent;
}
bool Terminate(int pid) { return Interrupt(pid); }

}  // namespace gw::testing

#endif  // _WIN32
