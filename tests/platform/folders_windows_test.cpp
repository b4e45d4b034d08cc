// Folders on Windows: the known folders, and the protected DACL of the
// folders this program creates, read back through GetNamedSecurityInfoW.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/sys_error.h"
#include "src/platform/windows/folders.h"
#include "tests/platform/temp_dir_windows.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wine.h"

namespace platform {
namespace {

using testing::TempDir;

// The folder's DACL in SDDL ("D:P(...)..."), as the system keeps it (the
// auto-inherited mark "AI" that SetNamedSecurityInfoW adds left out).
std::string daclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(win::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
  LPWSTR text = nullptr;
  std::string out = "unreadable";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr))
    out = win::Narrow(text);
  if (out.starts_with("D:PAI")) out.erase(3, 2);
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// What ProtectFolder and private folders are given: protected (nothing
// inherited from above), SYSTEM and Administrators with full control passed
// on to what is inside, and the user too when not elevated.
TEST(WindowsFolders, TheProtectedDacl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win::ProtectedDacl().c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, IsElevated() ? 2 : 3);
  const WELL_KNOWN_SID_TYPE who[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, FILE_ALL_ACCESS);
    if (i < 2) EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, who[i])) << i;
  }
  LocalFree(sd);
}

// Wine keeps no DACL on its files (what it reads back is made from the Unix
// mode), so the read-back runs on Windows only; the calls run everywhere.
TEST(WindowsFolders, PrivateFoldersAreBornProtected) {
  TempDir dir;
  const std::string state = dir.Path(L"Quorvel\\Rudovovov\\año");
  ASSERT_OK(MakeDirs(state, FolderAccess::Private));
  EXPECT_TRUE(IsDir(state));
  ASSERT_OK(MakeDirs(state, FolderAccess::Private));  // already there: fine
  std::ofstream(std::filesystem::path(win::Widen(state + "\\config.json"))) << "{}";
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine keeps no DACL on files";
  const std::string want = win::Narrow(win::ProtectedDacl());
  for (const auto& p : {dir.Path(L"Quorvel"), dir.Path(L"Quorvel\\Rudovovov"), state})
    EXPECT_EQ(daclOf(p), want) << p;
  // A file made inside inherits the same rights.
  std::string file = daclOf(state + "\\config.json");
  EXPECT_NE(file.find("(A;ID;FA;;;SY)"), std::string::npos) << file;
  EXPECT_NE(file.find("(A;ID;FA;;;BA)"), std::string::npos) << file;
}

TEST(WindowsFolders, ProtectFolderCutsInheritance) {
  TempDir dir;
  const std::string open = dir.Path(L"abierta");
  ASSERT_OK(MakeDirs(open, FolderAccess::Public));
  core::Error missing = ProtectFolder(dir.Path(L"ninguna"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Text().starts_with("protect " + dir.Path(L"ninguna") + ": ")) << missing.Text();
  EXPECT_TRUE(IsNotExist(missing)) << missing.Text();
  ASSERT_OK(ProtectFolder(open));
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine keeps no DACL on files";
  EXPECT_EQ(daclOf(open), win::Narrow(win::ProtectedDacl()));
}

TEST(WindowsFolders, MakeDirsAndRemoveEmptyDirErrors) {
  TempDir dir;
  std::ofstream(std::filesystem::path(win::Widen(dir.Path(L"archivo")))) << "x";
  core::Error err = MakeDirs(dir.Path(L"archivo\\sub"), FolderAccess::Private);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("mkdir " + dir.Path(L"archivo"))) << err.Text();
  EXPECT_TRUE(RemoveEmptyDir(dir.Path()));  // not empty
  ASSERT_OK(MakeDirs(dir.Path(L"vacía"), FolderAccess::Public));
  ASSERT_OK(RemoveEmptyDir(dir.Path(L"vacía")));
  EXPECT_TRUE(IsNotExist(RemoveEmptyDir(dir.Path(L"vacía"))));
}

TEST(WindowsFolders, KnownFoldersAndTheFakeRoot) {
  auto data = ProgramDataFolder();
  ASSERT_OK(data);
  EXPECT_TRUE(IsDir(*data)) << *data;
  wchar_t env[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", env, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    EXPECT_EQ(CompareStringOrdinal(win::Widen(*data).c_str(), -1, env, n, TRUE), CSTR_EQUAL) << *data;
  }
  auto programs = win::ProgramFilesFolder();
  ASSERT_OK(programs);
  EXPECT_TRUE(IsDir(*programs)) << *programs;

  TempDir root;
  SetEnvironmentVariableW(L"QUORVEL_RUDOVOVOV_ROOT", win::Widen(root.Path()).c_str());
  _putenv_s("QUORVEL_RUDOVOVOV_ROOT", root.Path().c_str());
  EXPECT_TRUE(FakeRoot());
  EXPECT_EQ(ProgramDataFolder().value_or(""), root.Path() + "\\ProgramData");
  EXPECT_EQ(win::ProgramFilesFolder().value_or(""), root.Path() + "\\Program Files");
  _putenv_s("QUORVEL_RUDOVOVOV_ROOT", "relative");  // not a root: ignored
  EXPECT_FALSE(FakeRoot());
  _putenv_s("QUORVEL_RUDOVOVOV_ROOT", "");
  SetEnvironmentVariableW(L"QUORVEL_RUDOVOVOV_ROOT", nullptr);
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
