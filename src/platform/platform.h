// The operating system, behind one small interface: files, folders,
// environment, processes and the console. platform_posix.cpp implements it
// here; platform_windows.cpp implements it for the Windows build.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gw::platform {

//! The path separator of the platform ("\\" on Windows, "/" elsewhere).
extern const char kPathSeparator;

std::string JoinPath(std::string_view dir, std::string_view name);
//! The folder part of a path (everything before the last separator).
std::string DirName(std::string_view path);

//! The user's configuration folder: roaming application data on Windows,
//! $XDG_CONFIG_HOME or ~/.config elsewhere.
Result<std::string> UserConfigDir();
//! The folder for temporary files.
std::string TempDir();
//! The absolute path of the running executable.
Result<std::string> ExecutablePath();
//! The computer's host name as people know it (on Windows its DNS name,
//! not the upper-case NetBIOS one); empty when unknown.
std::string HostName();

//! The program's arguments after its own name, in UTF-8. On Windows they are
//! read from the UTF-16 command line: `argv` is in the ANSI code page there
//! and loses every character outside it.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

std::optional<std::string> GetEnv(const char* name);  //!< none when unset
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

//! Reads a whole file of at most `max_bytes`. A missing file is a NotFound
//! error; a larger file is a TooLarge error and nothing is returned.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);
//! Creates or truncates a file with permissions `mode` and writes `data`.
//! A mode that gives nothing to group and others (0600) makes the file the
//! owner's alone on Windows too: it gets a protected DACL naming only the
//! current user.
Result<void> WriteFile(const std::string& path, std::string_view data, int mode = 0600);
//! Writes `path` + ".tmp" with permissions `mode`, flushes it to disk, then
//! renames it over `path`; the rename's result is the result. A failure
//! leaves `path` as it was (only the ".tmp" file may remain).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600);
//! Creates the folder and its parents with permissions `mode` when missing
//! (each folder it creates is made owner-only on Windows for a mode like 0700).
Result<void> MakeDirs(const std::string& path, int mode = 0700);
//! Removes a file; a missing file is a NotFound error.
Result<void> RemoveFile(const std::string& path);
Result<void> Rename(const std::string& from, const std::string& to);
bool Exists(const std::string& path);

//! The id of the running process.
std::int64_t ProcessId();
//! Waits up to `timeout` for process `pid` to end; returns at once when the
//! process cannot be opened (it has already ended, or is not ours to watch).
void WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout);

//! A moment in the computer's local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0;  //!< month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;             //!< 0 = Sunday … 6 = Saturday
  int utc_offset_seconds = 0;  //!< local time minus UTC
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);

//! The calling thread's stack, one frame a line, for crash reports.
std::string StackTrace();

//! Makes the console read and write UTF-8 (code page 65001 on Windows; the
//! terminal is already UTF-8 elsewhere).
void SetupConsole();

#ifdef _WIN32
namespace internal {
//! The security descriptor given to owner-only files and folders, in SDDL:
//! a protected DACL with one full-access entry for the current user.
std::string OwnerOnlySddl();
}  // namespace internal
#endif

}  // namespace gw::platform
