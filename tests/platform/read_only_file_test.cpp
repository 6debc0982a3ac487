// The DJ's files as Cuewire opens them: for reading only, shared so Traktor may replace them
// meanwhile, and by paths past Windows' 259 characters.
#include "platform/read_only_file.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "collection/cover_art.hpp"
#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace cuewire {
namespace {

using test::kMedia;

TEST(ReadOnlyFile, ReadsSeeksAndKnowsItsSize) {
  test::TempDir dir;
  ASSERT_TRUE(platform::replaceFile(dir.path() / "a.bin", "0123456789"));
  auto file = platform::ReadOnlyFile::open(dir.path() / "a.bin");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size().value_or(0), 10u);
  char buf[4];
  EXPECT_EQ(file->read(buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_TRUE(file->seek(-3, platform::ReadOnlyFile::From::end));
  EXPECT_EQ(file->tell(), 7);
  EXPECT_EQ(file->read(buf).value_or(0), 3u);
  EXPECT_EQ(file->read(buf).value_or(9), 0u) << "the end";
  EXPECT_FALSE(platform::ReadOnlyFile::open(dir.path() / "missing.bin").has_value());

  EXPECT_EQ(platform::readSmallFile(dir.path() / "a.bin", 10).value_or(""), "0123456789");
  const auto tooLarge = platform::readSmallFile(dir.path() / "a.bin", 9);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error(), "over 9 bytes");
}

#ifdef _WIN32
// Traktor replaces its collection (and a tagger a track) with a new file: a file Cuewire holds
// open must not stop that. (Wine refuses to rename a file over one that is open however it is
// shared, so the old file is moved aside first, as a backup-keeping writer does; both moves
// fail with a sharing violation unless the reader shares deletion.)
TEST(ReadOnlyFile, AHeldFileCanBeMovedReplacedAndDeleted) {
  test::TempDir dir;
  const auto held = dir.path() / "collection.nml";
  const auto fresh = dir.path() / "collection.new";
  const auto aside = dir.path() / "collection.bak";
  ASSERT_TRUE(platform::replaceFile(held, "old"));
  ASSERT_TRUE(platform::replaceFile(fresh, "new"));
  auto file = platform::ReadOnlyFile::open(held);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(MoveFileExW(held.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  EXPECT_TRUE(MoveFileExW(fresh.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  char buf[8];
  EXPECT_EQ(std::string(buf, file->read(buf).value_or(0)), "old") << "the reader keeps what it opened";
  EXPECT_TRUE(DeleteFileW(aside.c_str())) << GetLastError();
  EXPECT_EQ(platform::readSmallFile(held, 8).value_or(""), "new");
}

TEST(ReadOnlyFile, VolumesAsWindowsNamesThem) {
  EXPECT_EQ(platform::volumeOf(L"C:\\Music\\a.mp3"), "C:");
  EXPECT_EQ(platform::volumeOf(L"\\\\nas\\music\\House\\a.mp3"), "\\\\nas\\music");
  EXPECT_EQ(platform::volumeOf(L"\\\\?\\UNC\\nas\\music\\House\\a.mp3"), "\\\\nas\\music");
  EXPECT_EQ(platform::volumeOf(L"\\\\?\\D:\\Music\\a.mp3"), "D:");
  EXPECT_EQ(platform::volumeOf(L"d:/Music/a.mp3"), "d:");
  const std::wstring deep = L"C:\\Music/" + std::wstring(300, L'x') + L"\\..\\a.mp3";
  EXPECT_EQ(platform::longPathForm(deep).native(), L"\\\\?\\C:\\Music\\a.mp3");
  EXPECT_EQ(platform::longPathForm(L"\\\\nas\\music\\" + std::wstring(300, L'y')).native(),
            L"\\\\?\\UNC\\nas\\music\\" + std::wstring(300, L'y'));
  EXPECT_EQ(platform::longPathForm(L"C:\\Music\\a.mp3").native(), L"C:\\Music\\a.mp3") << "short: as it is";
}
#else
TEST(ReadOnlyFile, VolumesFromTheMountTable) {
  EXPECT_EQ(platform::volumeOf("/proc/self/status"), "/proc");
  EXPECT_EQ(platform::volumeOf("/proc"), "/proc");
  EXPECT_NE(platform::volumeOf("/procedure/a.mp3"), "/proc") << "a mount point holds whole names only";
}
#endif

// A track deep in folders, as Traktor writes its path, still gives its cover, embedded or
// from the folder beside it; a name outside ASCII too.
TEST(ReadOnlyFile, CoversFromPathsPastTwoHundredAndFiftyNineCharacters) {
  test::TempDir dir;
  std::filesystem::path deep = dir.path() / "Música";
  while (platform::pathText(deep).size() < 300) {
    deep /= "Sehr lange Ordnernamen für Sets";
  }
  std::error_code ec;
  std::filesystem::create_directories(platform::longPathForm(deep), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::copy_file(kMedia / "v24.mp3", platform::longPathForm(deep / "Kerala – Bonobo.mp3"), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::copy_file(kMedia / "plain.mp3", platform::longPathForm(deep / "Cirrus.mp3"), ec);
  std::filesystem::copy_file(kMedia / "back.png", platform::longPathForm(deep / "Cover.PNG"), ec);
  ASSERT_FALSE(ec) << ec.message();

  const auto embedded = collection::coverOf(deep / "Kerala – Bonobo.mp3");
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ(embedded->bytes, test::fileBytes(kMedia / "front.jpg"));
  test::LogCapture log;
  test::DebugScope debug(true);
  const auto beside = collection::coverOf(deep / "Cirrus.mp3");
  ASSERT_TRUE(beside.has_value()) << log.all();
  EXPECT_EQ(beside->bytes, test::fileBytes(kMedia / "back.png"));
  std::filesystem::remove_all(platform::longPathForm(dir.path()), ec);
}

} // namespace
} // namespace cuewire
