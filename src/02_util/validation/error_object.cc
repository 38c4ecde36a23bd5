/*
 * Renders coded errors from their templates and derives changed copies of error objects. The
 * setters build a new record from the old one's code, message and parameters, so other handles to
 * the old record see no change. Text is rendered on request by CodedError::Text through
 * FillTemplate, and internal errors are recognised by their record type.
 */
#include "02_util/validation/error_object.h"

#include <fmt/format.h>

namespace qv::validation {

namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Copies plain text up to each "{{", then the value, and resumes after "}}". With max = 10, "no
// more than {{.max}}" gives "no more than 10". Values go straight to the output and are not
// scanned again, so braces inside a value stay as they are.
std::string FillTemplate(std::string_view tmpl, const ParamMap& params) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    // Only "{{.name}}" (blanks allowed inside the braces) is understood.
    std::size_t j = open + 2;
    while (j < tmpl.size() && tmpl[j] == ' ') ++j;
    // The text before the braces is already in out, so "a {{max}} b" returns "a ".
    if (j >= tmpl.size() || tmpl[j] != '.') return out;
    std::size_t name_start = ++j;
    while (j < tmpl.size() && IsIdentChar(tmpl[j])) ++j;
    std::string_view name = tmpl.substr(name_start, j - name_start);
    while (j < tmpl.size() && tmpl[j] == ' ') ++j;
    // j is at most tmpl.size(), so substr cannot throw; a cut-off end merely gives a shorter piece
    // that differs from "}}".
    if (name.empty() || tmpl.substr(j, 2) != "}}") return out;
    auto it = params.find(name);
    if (it == params.end()) {
      out += "<no value>";
    } else {
      out += ValueText(it->second.view());
    }
    i = j + 2;
  }
  return out;
}

std::string CodedError::Text() const {
  // An empty map counts as no parameters: placeholders then stay visible instead of reading "<no
  // value>".
  if (!params_ || params_->empty()) return message_;
  return FillTemplate(message_, *params_);
}

ErrorObject ErrorObject::SetCode(std::string code) const {
  // An empty handle has no record, so the missing parts become an empty string and no parameters.
  return ErrorObject(std::make_shared<const CodedError>(
      std::move(code), rec_ ? rec_->message() : std::string(),
      rec_ && rec_->params() ? std::optional<ParamMap>(*rec_->params()) : std::nullopt));
}

ErrorObject ErrorObject::SetMessage(std::string message) const {
  return ErrorObject(std::make_shared<const CodedError>(
      rec_ ? rec_->code() : std::string(), std::move(message),
      rec_ && rec_->params() ? std::optional<ParamMap>(*rec_->params()) : std::nullopt));
}

ErrorObject ErrorObject::SetParams(ParamMap params) const {
  return ErrorObject(std::make_shared<const CodedError>(rec_ ? rec_->code() : std::string(),
                                                        rec_ ? rec_->message() : std::string(),
                                                        std::move(params)));
}

ErrorObject ErrorObject::AddParam(std::string name, Any value) const {
  ParamMap params;
  if (rec_ && rec_->params()) params = *rec_->params();
  // Replaces the value if the name is already set.
  params.insert_or_assign(std::move(name), std::move(value));
  return SetParams(std::move(params));
}

std::optional<ErrorObject> ErrorObject::From(const qv::Error& err) {
  // The type check has to come first: the static cast below is valid only for a CodedError.
  if (!err || dynamic_cast<const CodedError*>(err.get()) == nullptr) return std::nullopt;
  return ErrorObject(std::static_pointer_cast<const CodedError>(err.record()));
}

qv::Error NewInternalError(qv::Error err) {
  return qv::Error(std::make_shared<InternalError>(std::move(err)));
}

bool IsInternalError(const qv::Error& err) {
  return err && dynamic_cast<const InternalError*>(err.get()) != nullptr;
}

std::string ErrFieldPointer::Text() const {
  return fmt::format("field #{} must be specified as a pointer", index_);
}

std::string ErrFieldNotFound::Text() const {
  return fmt::format("field #{} cannot be found in the struct", index_);
}

}  // namespace qv::validation
