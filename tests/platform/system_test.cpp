#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/required.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cuewire {
namespace {

int cleanups = 0;
void countCleanup() { ++cleanups; }

#ifndef _WIN32
// The service's config belongs to its own account; root saving it (Cuewire started by hand
// with sudo) must leave it that account's, or the service could no longer open it.
TEST(ReplaceFile, RunAsRootKeepsTheReplacedFilesOwner) {
  CUEWIRE_REQUIRE(::geteuid() == 0, "only root can give a file to another account");
  test::TempDir dir;
  const auto file = dir.path() / "config.json";
  ASSERT_TRUE(platform::replaceFile(file, "{}", platform::FileAccess::ownerOnly));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(platform::replaceFile(file, "{\"debug\": true}", platform::FileAccess::ownerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65534U);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "{\"debug\": true}");
  // A file made new is root's own.
  const auto fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(platform::replaceFile(fresh, "{}", platform::FileAccess::ownerOnly));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
}

// A config.json that is a link to a file elsewhere (a dotfiles folder): a save writes the
// target, the link stays, and the target keeps its mode; a file that holds a secret never
// keeps more than its owner's bits.
TEST(ReplaceFile, WritesThroughALinkAndKeepsTheTargetsMode) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "kept");
  const auto target = dir.path() / "kept" / "config.json";
  std::ofstream(target) << "{}";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const auto link = dir.path() / "config.json";
  std::filesystem::create_symlink("kept/config.json", link);
  const auto secret = dir.path() / "token.json";
  std::ofstream(secret) << "{}";
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  ASSERT_TRUE(platform::replaceFile(secret, "{\"t\": 1}", platform::FileAccess::ownerOnly));
  struct stat narrowed {};
  ASSERT_EQ(::stat(secret.c_str(), &narrowed), 0);
  EXPECT_EQ(narrowed.st_mode & 0777, 0600U);
  ASSERT_TRUE(platform::replaceFile(link, "{\"debug\": true}", platform::FileAccess::shared));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "kept/config.json");
  std::ostringstream text;
  text << std::ifstream(target).rdbuf();
  EXPECT_EQ(text.str(), "{\"debug\": true}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kept" / "config.json.tmp"));
}
#endif

#ifdef _WIN32
UINT codePageAtCleanup = 0;
void noteCodePage() { codePageAtCleanup = GetConsoleOutputCP(); }
#endif

TEST(Interrupt, RunsTheCleanupOnceEachTime) {
  cleanups = 0;
  platform::setInterruptCleanup(nullptr);
  platform::cleanUpAfterInterrupt(); // nothing registered: nothing to do
  platform::setInterruptCleanup(countCleanup);
  platform::cleanUpAfterInterrupt();
  EXPECT_EQ(cleanups, 1);
  platform::setInterruptCleanup(nullptr);
  platform::cleanUpAfterInterrupt();
  EXPECT_EQ(cleanups, 1);
}

#ifdef _WIN32
// Started from a console with code page 437, the log switches it to UTF-8; an interrupt puts
// 437 back, after the cleanup ran (which still sees UTF-8, as the log does).
TEST(Interrupt, PutsTheConsolesCodePageBack) {
  if (GetConsoleOutputCP() == 0) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }
  ASSERT_TRUE(SetConsoleOutputCP(437)) << GetLastError() << " cp " << GetConsoleOutputCP();
  platform::prepareProcess();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  platform::setInterruptCleanup(noteCodePage);
  platform::cleanUpAfterInterrupt();
  platform::setInterruptCleanup(nullptr);
  EXPECT_EQ(codePageAtCleanup, static_cast<UINT>(CP_UTF8));
  EXPECT_EQ(GetConsoleOutputCP(), 437U);
}
#endif

#ifdef _WIN32
// Wine's user has a Documents folder, as every Windows user does; the shell names it.
TEST(KnownFolders, DocumentsIsTheShellsFolder) {
  const auto documents = platform::documentsFolder();
  ASSERT_TRUE(documents.has_value());
  EXPECT_TRUE(documents->is_absolute()) << platform::pathText(*documents);
  EXPECT_TRUE(std::filesystem::is_directory(*documents)) << platform::pathText(*documents);
  wchar_t profile[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0U);
  EXPECT_EQ(documents->parent_path(), std::filesystem::path(profile)) << platform::pathText(*documents);
}
#else
TEST(KnownFolders, NoDocumentsFolderOffWindows) { EXPECT_EQ(platform::documentsFolder(), std::nullopt); }
#endif

} // namespace
} // namespace cuewire
