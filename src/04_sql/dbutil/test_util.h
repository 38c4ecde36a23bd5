// Helpers of the database tests: a temporary folder removed at the end.
#ifndef QV_04_SQL_DBUTIL_TEST_UTIL_H_
#define QV_04_SQL_DBUTIL_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qv::dbutil::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvdb-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const char* name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::dbutil::testing

#endif  // QV_04_SQL_DBUTIL_TEST_UTIL_H_
