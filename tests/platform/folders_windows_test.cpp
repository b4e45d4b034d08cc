// Folders on Windows: the known folders, and the protected DACL of the
// folders this program creates, read back through GetNamedSecurityInfoW.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "src/platform/executable.h"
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

// One part of a file's security descriptor in SDDL, as the system keeps it.
std::string sddlOf(const std::string& path, SECURITY_INFORMATION part) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(win::Widen(path).c_str(), SE_FILE_OBJECT, part, nullptr, nullptr, nullptr,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
  LPWSTR text = nullptr;
  std::string out = "unreadable";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, part, &text, nullptr))
    out = win::Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// The DACL ("D:P(...)..."), the auto-inherited mark "AI" that
// SetNamedSecurityInfoW adds left out.
std::string daclOf(const std::string& path) {
  std::string out = sddlOf(path, DACL_SECURITY_INFORMATION);
  if (out.starts_with("D:PAI")) out.erase(3, 2);
  return out;
}

// The owner ("BA", a user's SID).
std::string ownerOf(const std::string& path) {
  std::string out = sddlOf(path, OWNER_SECURITY_INFORMATION);
  return out.starts_with("O:") ? out.substr(2) : out;
}

// What ProtectFolder and private folders are given: protected (nothing
// inherited from above), SYSTEM and Administrators with full control passed
// on to what is inside, and the user too when not elevated.
TEST(WindowsFolders, TheProtectedDacl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win::ProtectedDacl().c_str(),
                                                                   SDDL_REVISION_1, &sd, nullptr));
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
  EXPECT_THAT(file, ::testing::HasSubstr("(A;ID;FA;;;SY)")) << file;
  EXPECT_THAT(file, ::testing::HasSubstr("(A;ID;FA;;;BA)")) << file;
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

// What a private file (the state file, a download) is created with: in an
// elevated run owned by Administrators (an owner may always rewrite the
// DACL), protected, SYSTEM and Administrators only (the user too when not
// elevated), nothing to pass on.
TEST(WindowsFolders, ThePrivateFileDescriptor) {
  win::Descriptor sd(win::PrivateFileDescriptor());
  ASSERT_OK(sd.Err());
  if (IsElevated()) {
    ASSERT_TRUE(sd.Owner());
    EXPECT_TRUE(IsWellKnownSid(sd.Owner(), WinBuiltinAdministratorsSid));
  } else {
    EXPECT_FALSE(sd.Owner());
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.Get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  PACL dacl = sd.Dacl();
  ASSERT_TRUE(dacl);
  ASSERT_EQ(dacl->AceCount, IsElevated() ? 2 : 3);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceFlags, 0) << i;
    EXPECT_EQ(ace->Mask, FILE_ALL_ACCESS) << i;
  }
}

// A private file is born with that descriptor, in any folder (a --config
// folder others may read), and SetAccess gives it to a file made otherwise.
// Wine takes a DACL given at creation (it becomes the Unix mode: no
// Everyone entry reads back) but not one set later; Windows keeps both.
TEST(WindowsFolders, PrivateFilesAreProtectedInAnyFolder) {
  TempDir dir;
  const std::string open = dir.Path(L"compartida");
  ASSERT_OK(MakeDirs(open, FolderAccess::Public));
  const std::string state = open + "\\config.json", program = open + "\\programa.exe";
  {
    auto f = CreateNew(state, FileAccess::Private);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("{}"));
    ASSERT_OK(f->Close());
    auto g = CreateNew(program, FileAccess::Program);
    ASSERT_OK(g);
    ASSERT_OK(g->Close());
  }
  // Everyone ("WD") may read what follows the folder, not the private file.
  EXPECT_EQ(daclOf(state).find(";;;WD)"), std::string::npos) << daclOf(state);
  if (testsupport::UnderWine()) {
    EXPECT_NE(daclOf(program).find(";;;WD)"), std::string::npos) << daclOf(program);
    GTEST_SKIP() << "Wine keeps no DACL set on an existing file";
  }
  const std::string want = win::Narrow(win::PrivateFileDescriptor());
  const std::string wantDacl = want.substr(want.find("D:"));
  EXPECT_EQ(daclOf(state), wantDacl);
  if (IsElevated()) {
    EXPECT_EQ(ownerOf(state), "BA");
  }
  // A file made with the folder's rights, then set private.
  const std::string log = open + "\\log.txt";
  {
    auto f = OpenAppend(log);
    ASSERT_OK(f);
    ASSERT_OK(f->SetAccess(FileAccess::Private));
    ASSERT_OK(f->Close());
  }
  EXPECT_EQ(daclOf(log), wantDacl);
  // Made runnable, a private download takes the folder's rights again.
  ASSERT_OK(MakeExecutable(state));
  EXPECT_EQ(daclOf(state).rfind("D:AI", 0), 0u) << daclOf(state);
  EXPECT_THAT(daclOf(state), ::testing::HasSubstr(";ID;")) << daclOf(state);
}

// In an elevated run, protecting a folder an ordinary user made first takes
// it and what is inside from them: Administrators own them, and the files
// keep only what the folder passes on.
TEST(WindowsFolders, ProtectFolderTakesOwnership) {
  TempDir dir;
  const std::string state = dir.Path(L"Rudovovov");
  ASSERT_OK(MakeDirs(state, FolderAccess::Public));
  std::ofstream(std::filesystem::path(win::Widen(state + "\\config.json"))) << "{}";
  ASSERT_OK(ProtectFolder(state));
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine keeps no owner or DACL set on an existing file";
  if (!IsElevated()) GTEST_SKIP() << "ownership is given to Administrators by an elevated run only";
  EXPECT_EQ(ownerOf(state), "BA");
  EXPECT_EQ(ownerOf(state + "\\config.json"), "BA");
  EXPECT_EQ(daclOf(state + "\\config.json"), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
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
