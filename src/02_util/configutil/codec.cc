/*
 * Turns a configuration document in JSON, YAML or TOML into JSON text and back, with that text as
 * the meeting point of the formats. Reading runs through ReadAll, DecodeToJSON and Decode to the
 * caller's record reader; writing runs through EncodeText to Encode. The first error ends either
 * path, and no state is kept between calls.
 */
#include "02_util/configutil/codec.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "02_util/configutil/core.h"

namespace qv::configutil {

namespace {

Result<std::string> ReadAll(std::istream& in) {
  std::string data;
  char buf[64 * 1024];
  // A short last read fails yet still sets gcount, so the second test keeps the tail. Checking the
  // size after each block holds at most 64 KiB beyond the limit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxDocumentSize) return Fail(ErrDocumentTooLarge);
  }
  if (in.bad()) return Fail(NewError("read: input error"));
  return data;
}

}  // namespace

Result<std::string> NewFormatFromExt(std::string_view ext) {
  if (ext == "json" || ext == "toml" || ext == "yaml") return std::string(ext);
  if (ext == "yml") return std::string("yaml");
  return Fail(ErrInvalidFileType);
}

Result<std::string> DecodeToJSON(std::istream& in, std::string_view format) {
  auto data = ReadAll(in);
  if (!data) return Fail(data.error());
  if (format == "json") return data;
  if (format == "yaml") return YAMLToJSON(*data);
  if (format == "toml") return TOMLToJSON(*data);
  return Fail(ErrInvalidFormat);
}

Error Decode(std::istream& in, std::string_view format,
             const std::function<Error(std::string_view json)>& read_record) {
  auto json = DecodeToJSON(in, format);
  if (!json) return json.error();
  return read_record(*json);
}

Result<std::string> EncodeText(std::string_view format, const nlohmann::ordered_json& value) {
  auto json = IndentedJSON(value);
  if (!json) return json;
  if (format == "json") return json;
  if (format == "yaml") return JSONToYAML(*json);
  if (format == "toml") return JSONToTOML(*json);
  return Fail(ErrInvalidFormat);
}

Error Encode(std::ostream& out, std::string_view format, const nlohmann::ordered_json& value) {
  auto text = EncodeText(format, value);
  if (!text) return text.error();
  // The text is complete by now, so a failed conversion writes nothing.
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing first lets failures of buffered output show in the state tested next.
  out.flush();
  if (!out) return NewError("write: output error");
  return Error();
}

}  // namespace qv::configutil
