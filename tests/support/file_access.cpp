/*
 * Checks that a path grants access to its owner alone and explains a failure in the returned
 * assertion result. On Windows the path's DACL, or under Wine a descriptor built from the
 * program's own SDDL text, goes through one shared check that compares access-allowed entries with
 * the user of the current process. Elsewhere the permission bits from stat decide. A missing path
 * fails on both platforms before permissions are looked at.
 */
#include "support/file_access.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/platform.h"
#else
#include <sys/stat.h>
#endif

namespace gw::testing {

#ifdef _WIN32

namespace {

// Converts UTF-8 in two calls, the first only measuring. The length is passed explicitly, so the
// count holds no terminator and out has exactly n characters.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) out.push_back(static_cast<char>(*p));
  LocalFree(text);
  return out;
}

// Wine keeps Unix permission bits, not the DACLs given to files, and answers
// with a DACL made from those bits.
bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

::testing::AssertionResult checkDescriptor(const std::string& what, PSECURITY_DESCRIPTOR sd, PACL dacl) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return ::testing::AssertionFailure() << "no token";
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size that TokenUser needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool got_user = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!got_user) return ::testing::AssertionFailure() << "no user";
  // Points into the user buffer, which therefore has to stay alive through the comparisons below.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if (dacl == nullptr) return ::testing::AssertionFailure() << what << ": no DACL (everyone has access)";
  if ((control & SE_DACL_PROTECTED) == 0) return ::testing::AssertionFailure() << what << ": the DACL inherits";
  if (dacl->AceCount == 0) return ::testing::AssertionFailure() << what << ": empty DACL (not even the owner)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(who, me)) return ::testing::AssertionFailure() << what << ": also open to " << sidText(who);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return ::testing::AssertionFailure() << path << ": missing";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (runningUnderWine()) {
    // What can be checked there is the descriptor the program gives.
    const std::string sddl = platform::internal::OwnerOnlySddl();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return ::testing::AssertionFailure() << "unreadable descriptor " << sddl;
    }
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    // An absent DACL leaves nothing to inspect and is passed as null, which the check reports as
    // open to everyone.
    auto result = checkDescriptor(path + " (as requested: " + sddl + ")", sd, present ? dacl : nullptr);
    LocalFree(sd);
    return result;
  }
  const DWORD rc = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << path << ": GetNamedSecurityInfo error " << rc;
  // dacl points inside sd, so sd is freed only once the check is done.
  auto result = checkDescriptor(path, sd, dacl);
  LocalFree(sd);
  return result;
}

#else

::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << ": cannot stat";
  // 077 covers the bits of group and others: mode 0640 leaves 040 and fails, 0600 leaves 0 and
  // goes on.
  if ((st.st_mode & 077) != 0) {
    return ::testing::AssertionFailure() << path << ": mode " << std::oct << (st.st_mode & 0777)
                                         << " lets others in";
  }
  // Both owner bits are needed: 0400 fails, while 0700 passes because the execute bit is not
  // tested.
  if ((st.st_mode & 0600) != 0600) return ::testing::AssertionFailure() << path << ": the owner cannot read and write";
  return ::testing::AssertionSuccess();
}

#endif

}  // namespace gw::testing
