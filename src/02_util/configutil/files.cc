// Importing and exporting configuration files: the format from the
// extension, the name from the base name, exports written atomically with
// mode 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "01_vocab/stringutil/name.h"
#include "02_util/configutil/codec.h"

namespace qv::configutil {

namespace {

// Reads errno when it runs, so it has to follow the failing call before any cleanup, such as close
// or unlink, can overwrite the cause.
Error ErrnoError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// mkdir -p with mode 0700 for the folders that do not exist yet.
Error MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Error();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  // Parents come first because mkdir makes one level at a time. The recursion ends at an existing
  // folder or at an empty path.
  if (Error err = MakeDirs(dir.parent_path()); err) return err;
  // EEXIST is no failure: another process may have made the folder since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir.string());
  return Error();
}

}  // namespace

// Splits the text at its last separator and the base name at its last dot: "conf/main.v2.toml"
// gives format "toml" and stem "main.v2". Without a dot the format stays empty; ".toml" has the
// format "toml" and an empty name.
Result<PathInfo> ProcessPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errorf("abs {}: {}", path, ec.message()));
  PathInfo info;
  // The normalising works on the text alone, so ".." is folded without looking at the disk or
  // following links.
  info.path = abs.lexically_normal().string();
  std::string_view p = path;
  std::size_t sep = p.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? p : p.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  std::string_view stem = base;
  if (dot != std::string_view::npos) {
    info.format = std::string(base.substr(dot + 1));
    stem = base.substr(0, dot);
  }
  // The name is the first unbroken run of name characters in the stem. A stem without any gives an
  // empty name, which is not an error here.
  std::size_t b = 0;
  while (b < stem.size() && !stringutil::IsNameChar(stem[b])) ++b;
  std::size_t e = b;
  while (e < stem.size() && stringutil::IsNameChar(stem[e])) ++e;
  info.name = std::string(stem.substr(b, e - b));
  return info;
}

// A given name wins over the one taken from the path; the result tells the caller which was used.
Result<std::string> ImportFile(Importer& importer, std::string_view name, std::string_view path) {
  auto info = ProcessPath(path);
  if (!info) return Fail(info.error());
  std::ifstream in(info->path, std::ios::binary);
  if (!in.is_open()) return Fail(ErrnoError("open", info->path));
  std::string used = name.empty() ? info->name : std::string(name);
  if (Error err = importer.Import(in, used, info->format)) return Fail(err);
  return used;
}

Result<std::string> ExportFile(Exporter& exporter, std::string_view name, std::string_view path) {
  auto info = ProcessPath(path);
  if (!info) return Fail(info.error());
  std::string used = name.empty() ? info->name : std::string(name);
  // The export is made in memory first: a failed export then touches no file.
  std::ostringstream buf;
  if (Error err = exporter.Export(buf, used, info->format)) return Fail(err);
  std::string data = std::move(buf).str();

  std::filesystem::path target(info->path);
  if (Error err = MakeDirs(target.parent_path())) return Fail(err);
  // The temporary file sits beside the target because rename is atomic only within one file
  // system. For "/x/main.toml" the pattern is "/x/.main.toml.XXXXXX", and mkstemp replaces the X's
  // in place, so tmp then holds the real name.
  std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(ErrnoError("open", info->path));
  Error err;
  std::size_t off = 0;
  // write may take fewer bytes than asked, so off moves on by what was taken. Empty data skips the
  // loop and yields an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = ErrnoError("write", info->path);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", info->path);
  // Closing happens after a failed write too, to free the descriptor, but the first error is the
  // one kept.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", info->path);
  if (!err && ::rename(tmp.c_str(), info->path.c_str()) != 0) {
    err = ErrnoError("rename", info->path);
  }
  if (err) {
    // The target is untouched on failure, so the temporary file is what remains to clear. If that
    // fails too, both errors are reported.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      err = AppendErrors(Error(), {err, ErrnoError("remove", tmp)});
    }
    return Fail(err);
  }
  return used;
}

}  // namespace qv::configutil
