#include "support/file_access.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace gw::testing {

#ifdef _WIN32

namespace {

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

}  // namespace

::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return ::testing::AssertionFailure() << "no token";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool got_user = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!got_user) return ::testing::AssertionFailure() << "no user";
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << path << ": GetNamedSecurityInfo error " << rc;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if (dacl == nullptr) {
    result = ::testing::AssertionFailure() << path << ": no DACL (everyone has access)";
  } else if ((control & SE_DACL_PROTECTED) == 0) {
    result = ::testing::AssertionFailure() << path << ": the DACL inherits from the folder";
  } else if (dacl->AceCount == 0) {
    result = ::testing::AssertionFailure() << path << ": the DACL is empty (not even the owner has access)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && result; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (!EqualSid(who, me)) result = ::testing::AssertionFailure() << path << ": also readable by " << sidText(who);
    }
  }
  LocalFree(sd);
  return result;
}

#else

::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << ": cannot stat";
  if ((st.st_mode & 077) != 0) {
    return ::testing::AssertionFailure() << path << ": mode " << std::oct << (st.st_mode & 0777)
                                         << " lets others in";
  }
  if ((st.st_mode & 0600) != 0600) return ::testing::AssertionFailure() << path << ": the owner cannot read and write";
  return ::testing::AssertionSuccess();
}

#endif

}  // namespace gw::testing
