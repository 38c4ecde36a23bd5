// The configuration file codec: JSON, YAML and TOML files, all passing
// through JSON so that a configuration record needs only JSON reading and
// writing.
//
//   Decode: the whole input -> JSON text (YAML by the YAML 1.1 scalar rules,
//           TOML through the TOML codec) -> the record's own JSON reader.
//   Encode: the record's JSON value -> JSON text indented with tabs, "<",
//           ">" and "&" escaped -> YAML (keys sorted) or TOML when asked.
//
// ImportFile and ExportFile take the format from the file extension and the
// configuration's name from the file's base name. Exported files hold
// secrets: they are created with mode 0600 (missing folders with 0700) and
// written atomically, so a failed export leaves any earlier file as it was.
//
// Thread safety: all functions may be called from any thread.
#ifndef QV_02_UTIL_CONFIGUTIL_CODEC_H_
#define QV_02_UTIL_CONFIGUTIL_CODEC_H_

#include <functional>
#include <istream>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::configutil {

class Importer {
 public:
  virtual ~Importer() = default;
  virtual Error Import(std::istream& in, std::string_view name, std::string_view format) = 0;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Error Export(std::ostream& out, std::string_view name, std::string_view format) = 0;
};

// "json", "toml" and "yaml" give themselves, "yml" gives "yaml"; anything
// else (case matters) gives ErrInvalidFileType.
Result<std::string> NewFormatFromExt(std::string_view ext);

// Reads the whole input and returns the document as JSON text. An unknown
// format gives ErrInvalidFormat (after reading).
Result<std::string> DecodeToJSON(std::istream& in, std::string_view format);
// Reads the document and hands its JSON text to the record's reader.
Error Decode(std::istream& in, std::string_view format,
             const std::function<Error(std::string_view json)>& read_record);

// Writes value (the record's JSON form) in the format, in one write. An
// unknown format gives ErrInvalidFormat.
Error Encode(std::ostream& out, std::string_view format, const nlohmann::ordered_json& value);
// The text Encode would write.
Result<std::string> EncodeText(std::string_view format, const nlohmann::ordered_json& value);

// The JSON text of value indented with one tab per level, no final line
// feed, "<", ">", "&", U+2028 and U+2029 escaped; floats without a fraction
// are written as integers ("3"), very large or small ones with an exponent.
// Not-a-number and infinities have no JSON form and fail.
Result<std::string> IndentedJSON(const nlohmann::ordered_json& value);

// YAML <-> JSON text.
Result<std::string> YAMLToJSON(std::string_view yaml);
Result<std::string> JSONToYAML(std::string_view json);

// TOML <-> JSON text, through the TOML codec's generic value. TOML times
// become RFC 3339 texts and local dates and times their own texts; JSON
// numbers reach the TOML encoder as their literal text. A document that
// does not decode fails with "toml: line <l>, column <c>: <message>" and,
// on the lines after, the offending line among its neighbours with the
// fault marked (the error wraps the codec's toml::DecodeError).
Result<std::string> TOMLToJSON(std::string_view toml);
Result<std::string> JSONToTOML(std::string_view json);

struct PathInfo {
  std::string path;    // absolute
  std::string name;    // derived from the base name; may be empty
  std::string format;  // the extension without its dot; not checked
};
Result<PathInfo> ProcessPath(std::string_view path);

// Both return the name used: the given one, else the one derived from the
// file name.
Result<std::string> ImportFile(Importer& importer, std::string_view name, std::string_view path);
Result<std::string> ExportFile(Exporter& exporter, std::string_view name, std::string_view path);

}  // namespace qv::configutil

#endif  // QV_02_UTIL_CONFIGUTIL_CODEC_H_
