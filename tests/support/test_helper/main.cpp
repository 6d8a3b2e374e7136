// A small program for tests that need a child process to behave in a known
// way, the same on every system (no shell, no coreutils):
//   print ARG...      writes the arguments joined by '|' and a line feed
//   env NAME...       writes NAME=value lines for the variables that are set
//   exit CODE         ends with that status
//   sleep MS          sleeps, then exits 0
//   flood [BYTES]     writes that many bytes (or never stops)
//   echo              copies standard input to standard output
//   orphan MS         starts a copy of itself that sleeps MS while holding
//                     this one's standard output, writes "started" and exits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <vector>
#else
#include <spawn.h>
extern char** environ;
#endif

namespace {

int orphan([[maybe_unused]] const char* self, const char* ms) {
#ifdef _WIN32
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(path) + L"\" sleep ";
  for (const char* p = ms; *p != '\0'; ++p) line.push_back(static_cast<wchar_t>(*p));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("sleep"), const_cast<char*>(ms), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 3;
#endif
  std::fputs("started\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes out as they are, and the arguments in UTF-8 as the caller meant
  // them (the narrow argv is in the ANSI code page).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> utf8;
  std::vector<char*> wide_argv;
  int wargc = 0;
  if (wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
    for (int i = 0; i < wargc; ++i) {
      const int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
      if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
      utf8.push_back(std::move(s));
    }
    LocalFree(wargv);
    for (auto& a : utf8) wide_argv.push_back(a.data());
    argc = wargc;
    argv = wide_argv.data();
  }
#endif
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "print") {
    std::string out;
    for (int i = 2; i < argc; ++i) {
      if (i > 2) out += '|';
      out += argv[i];
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      if (const char* v = std::getenv(argv[i])) std::printf("%s=%s\n", argv[i], v);
    }
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[2])));
    return 0;
  }
  if (mode == "flood") {
    long long left = argc > 2 ? std::atoll(argv[2]) : -1;
    static char block[4096];
    std::memset(block, 'y', sizeof block);
    while (left != 0) {
      const std::size_t n = left < 0 ? sizeof block : static_cast<std::size_t>(std::min<long long>(left, sizeof block));
      if (std::fwrite(block, 1, n, stdout) != n) return 1;
      if (left > 0) left -= static_cast<long long>(n);
    }
    return 0;
  }
  if (mode == "echo") {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == "orphan" && argc > 2) return orphan(argv[0], argv[2]);
  return 2;
}
