// Coded validation errors and the library's internal errors.
//
// An ErrorObject is a validation error with a code, a message template and
// optional parameters; it is a cheap immutable handle and every setter
// returns a changed copy. Its text fills the template's {{.name}} placeholders
// from the parameters (integers in decimal, decimals as their digit text,
// durations as duration text); without parameters the message is the text as
// it stands. An ErrorObject converts to an Error that shares its record, so
// ErrorObject::From gets it back and the constants below compare by identity.
//
// An InternalError reports a misuse of the library by the calling code (not a
// validation failure): ValidateStruct and the map rule pass one straight
// through and stop.
//
// Thread safety: everything here is immutable after construction.
#ifndef QV_02_UTIL_VALIDATION_ERROR_OBJECT_H_
#define QV_02_UTIL_VALIDATION_ERROR_OBJECT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "02_util/validation/value.h"

namespace qv::validation {

using ParamMap = std::map<std::string, Any, std::less<>>;

// The record behind an ErrorObject.
class CodedError final : public ErrorRecord {
 public:
  CodedError(std::string code, std::string message, std::optional<ParamMap> params)
      : code_(std::move(code)), message_(std::move(message)), params_(std::move(params)) {}

  // The rendered message.
  std::string Text() const override;

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // Null when no parameter map is set.
  const ParamMap* params() const { return params_ ? &*params_ : nullptr; }

 private:
  std::string code_;
  std::string message_;
  std::optional<ParamMap> params_;
};

class ErrorObject {
 public:
  // No error object (a rule without an error of its own).
  ErrorObject() = default;
  ErrorObject(std::string code, std::string message)
      : rec_(std::make_shared<const CodedError>(std::move(code), std::move(message),
                                                std::nullopt)) {}

  explicit operator bool() const { return rec_ != nullptr; }

  const std::string& Code() const { return rec_->code(); }
  const std::string& Message() const { return rec_->message(); }
  // Null when absent.
  const ParamMap* Params() const { return rec_->params(); }

  ErrorObject SetCode(std::string code) const;
  ErrorObject SetMessage(std::string message) const;
  ErrorObject SetParams(ParamMap params) const;
  // A copy whose parameters also hold name -> value.
  ErrorObject AddParam(std::string name, Any value) const;

  // The rendered message.
  std::string Error() const { return rec_ ? rec_->Text() : std::string(); }

  // The error sharing this object's record (empty for no object).
  operator qv::Error() const { return qv::Error(rec_); }  // NOLINT: an ErrorObject is an error
  qv::Error ToError() const { return qv::Error(rec_); }

  // The error object err is (its own record, not its chain); nullopt when err
  // is not a coded validation error.
  static std::optional<ErrorObject> From(const qv::Error& err);

  // Identity of the shared record.
  friend bool operator==(const ErrorObject& a, const ErrorObject& b) { return a.rec_ == b.rec_; }

 private:
  explicit ErrorObject(std::shared_ptr<const CodedError> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<const CodedError> rec_;
};

// Fills the {{.name}} placeholders of tmpl from params. A missing parameter
// reads "<no value>"; a malformed placeholder ends the output there.
std::string FillTemplate(std::string_view tmpl, const ParamMap& params);

// ---- the library's constant error objects ----

inline const ErrorObject ErrRequired{"validation_required", "cannot be blank"};
inline const ErrorObject ErrNilOrNotEmpty{"validation_nil_or_not_empty_required",
                                          "cannot be blank"};
inline const ErrorObject ErrNil{"validation_nil", "must be blank"};
inline const ErrorObject ErrEmpty{"validation_empty", "must be blank"};
inline const ErrorObject ErrNotNilRequired{"validation_not_nil_required", "is required"};
inline const ErrorObject ErrInInvalid{"validation_in_invalid", "must be a valid value"};
inline const ErrorObject ErrLengthTooLong{"validation_length_too_long",
                                          "the length must be no more than {{.max}}"};
inline const ErrorObject ErrLengthTooShort{"validation_length_too_short",
                                           "the length must be no less than {{.min}}"};
inline const ErrorObject ErrLengthInvalid{"validation_length_invalid",
                                          "the length must be exactly {{.min}}"};
inline const ErrorObject ErrLengthOutOfRange{"validation_length_out_of_range",
                                             "the length must be between {{.min}} and {{.max}}"};
inline const ErrorObject ErrLengthEmptyRequired{"validation_length_empty_required",
                                                "the value must be empty"};
inline const ErrorObject ErrKeyWrongType{"validation_key_wrong_type", "key not the correct type"};
inline const ErrorObject ErrKeyMissing{"validation_key_missing", "required key is missing"};
inline const ErrorObject ErrKeyUnexpected{"validation_key_unexpected", "key not expected"};
inline const ErrorObject ErrMatchInvalid{"validation_match_invalid", "must be in a valid format"};
inline const ErrorObject ErrMinGreaterEqualThanRequired{
    "validation_min_greater_equal_than_required", "must be no less than {{.threshold}}"};
inline const ErrorObject ErrMaxLessEqualThanRequired{"validation_max_less_equal_than_required",
                                                     "must be no greater than {{.threshold}}"};
inline const ErrorObject ErrMinGreaterThanRequired{"validation_min_greater_than_required",
                                                   "must be greater than {{.threshold}}"};
inline const ErrorObject ErrMaxLessThanRequired{"validation_max_less_than_required",
                                                "must be less than {{.threshold}}"};

// ---- internal errors ----

class InternalError final : public ErrorRecord {
 public:
  explicit InternalError(qv::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  qv::Error Unwrap() const override { return err_; }
  const qv::Error& internal() const { return err_; }

 private:
  qv::Error err_;
};

qv::Error NewInternalError(qv::Error err);
// Whether err itself (not its chain) is an internal error.
bool IsInternalError(const qv::Error& err);

// A field descriptor at position index does not refer to a field.
class ErrFieldPointer final : public ErrorRecord {
 public:
  explicit ErrFieldPointer(int index) : index_(index) {}
  std::string Text() const override;
  int index() const { return index_; }
  static qv::Error Make(int index) { return qv::Error(std::make_shared<ErrFieldPointer>(index)); }

 private:
  int index_;
};

// A field descriptor at position index refers to no field of the record.
class ErrFieldNotFound final : public ErrorRecord {
 public:
  explicit ErrFieldNotFound(int index) : index_(index) {}
  std::string Text() const override;
  int index() const { return index_; }
  static qv::Error Make(int index) { return qv::Error(std::make_shared<ErrFieldNotFound>(index)); }

 private:
  int index_;
};

}  // namespace qv::validation

#endif  // QV_02_UTIL_VALIDATION_ERROR_OBJECT_H_
