/*
 * Checks naming, rotation and clean-up of the rotating log file on real files in a temporary
 * directory. A manual clock fixes the time, so backup names and ages are exact and can be compared
 * as text.
 */
#include "06_records/log/rotating_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "01_vocab/base/manual_clock.h"

namespace qv::log {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "qv-rotate-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A sorted set makes the comparison independent of listing order, and an unexpected leftover file
// fails it.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RotatingFileTest, BackupName) {
  Time t = Time::FromCivil(2024, 3, 5, 14, 7, 9, 123456789);
  EXPECT_EQ(RotatingFile::BackupName("/var/log/quorvane.log", t),
            "/var/log/quorvane-2024-03-05T14-07-09.123.log");
  // The name is in UTC whatever zone the time carries.
  EXPECT_EQ(RotatingFile::BackupName("d/quorvane.log", t.In(Location::Fixed(3600))),
            "d/quorvane-2024-03-05T14-07-09.123.log");
}

TEST(RotatingFileTest, RotatesBeforeOverflowAndKeepsNewestBackup) {
  TempDir dir;
  fs::path log = dir.path() / "sub" / "quorvane.log";  // directory made on first write
  ManualClock clock(Time::FromCivil(2024, 3, 5, 14, 7, 9, 0));
  RotatingFile f(log.string(), {.max_size = 10, .clock = &clock});

  ASSERT_FALSE(f.WriteBytes("12345"));
  ASSERT_FALSE(f.WriteBytes("67890"));  // exactly full: no rotation
  EXPECT_EQ(Read(log), "1234567890");
  ASSERT_FALSE(f.WriteBytes("a"));
  EXPECT_EQ(Read(log), "a");
  EXPECT_EQ(Read(dir.path() / "sub" / "quorvane-2024-03-05T14-07-09.000.log"), "1234567890");

  // Gives the second backup a name of its own, so the clean-up has two to choose from.
  clock.Advance(kSecond);
  // 1 + 10 bytes exceed 10, so the file holding "a" is moved aside; the default of one backup then
  // removes the one from 14-07-09.
  ASSERT_FALSE(f.WriteBytes("bcdefghijk"));
  EXPECT_EQ(Names(dir.path() / "sub"),
            (std::set<std::string>{"quorvane.log", "quorvane-2024-03-05T14-07-10.000.log"}));

  // An Error is true when it is set, so this expects failure; the file below is unchanged because
  // the length is checked before any rotation.
  EXPECT_TRUE(f.WriteBytes("12345678901"));  // longer than the limit
  EXPECT_EQ(Read(log), "bcdefghijk");
  EXPECT_FALSE(f.Close());
}

TEST(RotatingFileTest, FirstWriteAppendsAndCleansUp) {
  TempDir dir;
  fs::path log = dir.path() / "quorvane.log";
  std::ofstream(log) << "old\n";
  // On 5 March the first is 64 days old and exceeds the 30-day default. The second, 6 days old, is
  // within the age limit but falls to the limit of one backup.
  const char* stale[] = {"quorvane-2024-01-01T00-00-00.000.log",   // 60+ days old
                         "quorvane-2024-02-28T00-00-00.000.log",   // recent, older one
                         "quorvane-2024-03-01T00-00-00.000.log"};  // newest
  for (const char* n : stale) std::ofstream(dir.path() / n) << "x";
  // Lacks the "quorvane-" prefix, so the clean-up must not touch it.
  std::ofstream(dir.path() / "other.log") << "kept";
  ManualClock clock(Time::FromCivil(2024, 3, 5, 0, 0, 0, 0));
  RotatingFile f(log.string(), {.max_size = 100, .clock = &clock});

  // 4 old and 4 new bytes stay far below 100, so the existing file is continued.
  ASSERT_FALSE(f.WriteBytes("new\n"));
  EXPECT_EQ(Read(log), "old\nnew\n");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"quorvane.log", "other.log",
                                                      "quorvane-2024-03-01T00-00-00.000.log"}));
}

TEST(RotatingFileTest, FirstWriteRotatesFullFile) {
  TempDir dir;
  fs::path log = dir.path() / "quorvane.log";
  std::ofstream(log) << "0123456789";
  ManualClock clock(Time::FromCivil(2024, 3, 5, 0, 0, 0, 0));
  RotatingFile f(log.string(), {.max_size = 12, .clock = &clock});
  // 10 + 3 = 13 exceeds 12, so the old file is moved aside at opening, before anything is written.
  ASSERT_FALSE(f.WriteBytes("abc"));
  EXPECT_EQ(Read(log), "abc");
  EXPECT_EQ(Read(dir.path() / "quorvane-2024-03-05T00-00-00.000.log"), "0123456789");
}

}  // namespace
}  // namespace qv::log
