// Error values shared by the whole system.
//
// An Error is a cheap, immutable, shareable handle to an error record. An
// empty handle means "no error", so functions that only fail return an Error
// and callers test it with `if (err)`. Records form chains: a record may wrap
// a cause, and `Is` walks the chain (and the members of aggregated errors)
// comparing records by identity, which is how constant errors made once at
// start-up are recognised. `As<T>` finds the first record of a given kind.
//
// Errors are values: no exception crosses a component. Result<T> is the
// value-or-error return type.
//
// Thread safety: records are never changed after creation; handles may be
// copied and read from any thread.
#ifndef QV_01_VOCAB_BASE_ERROR_H_
#define QV_01_VOCAB_BASE_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class Error;

// One immutable error record. Subclasses add kinds (status errors,
// aggregated errors, validation errors, ...).
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  // The full text form of the error, causes included.
  virtual std::string Text() const = 0;
  // The wrapped cause; empty when there is none.
  virtual Error Unwrap() const;
  // Members of an aggregated error, searched by Is and As.
  virtual std::span<const Error> Members() const;
};

// Marked [[nodiscard]]: a dropped error is a compile-time warning; where a
// caller drops one on purpose, it says so with a (void) cast and a comment.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorRecord> record) noexcept : record_(std::move(record)) {}

  explicit operator bool() const noexcept { return record_ != nullptr; }

  // Text of the error; empty when there is no error.
  std::string Text() const { return record_ ? record_->Text() : std::string(); }
  Error Unwrap() const;

  // Whether target is this record or any record along the chain (identity).
  bool Is(const Error& target) const;

  // The first record of kind T along the chain (members included), or null.
  // The pointer stays valid while this handle (or a copy) lives.
  template <class T>
  const T* As() const;
  // The handle of that first record of kind T, or an empty handle.
  template <class T>
  Error Find() const;

  const ErrorRecord* get() const noexcept { return record_.get(); }
  const std::shared_ptr<const ErrorRecord>& record() const noexcept { return record_; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.record_ == b.record_; }

 private:
  std::shared_ptr<const ErrorRecord> record_;
};

// std::expected<T, Error>, marked [[nodiscard]] like Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error with a fixed text and no cause.
Error NewError(std::string text);
// A plain error whose text is text, ": " and the cause's text.
Error WrapError(Error cause, std::string text);

// Formatted forms. The format is checked at compile time, so outside text can
// only reach them as an argument, never as the format itself.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapError(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// An ordered list of errors treated as one. Its text is "1 error occurred:"
// or "<n> errors occurred:", one line per member ("\t* " and the member's
// text) and an empty line.
class AggregateError final : public ErrorRecord {
 public:
  explicit AggregateError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override;
  std::span<const Error> Members() const override { return errors_; }
  const std::vector<Error>& errors() const { return errors_; }

 private:
  std::vector<Error> errors_;
};

// Appends errs to base: absent entries are skipped and aggregated errors
// contribute their members. The result is an aggregated error as soon as
// anything was present (even one error); empty when nothing was.
Error AppendErrors(Error base, std::initializer_list<Error> errs);
Error AppendErrors(Error base, std::span<const Error> errs);
inline Error AppendError(Error base, Error err) {
  return AppendErrors(std::move(base), {std::move(err)});
}

// ---- implementation details ----

namespace error_internal {
const void* FindKind(const Error& err, const void* (*probe)(const ErrorRecord*));
Error FindHandle(const Error& err, const void* (*probe)(const ErrorRecord*));
template <class T>
const void* Probe(const ErrorRecord* r) {
  return dynamic_cast<const T*>(r);
}
}  // namespace error_internal

template <class T>
const T* Error::As() const {
  return static_cast<const T*>(error_internal::FindKind(*this, &error_internal::Probe<T>));
}

template <class T>
Error Error::Find() const {
  return error_internal::FindHandle(*this, &error_internal::Probe<T>);
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const qv::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(err.Text(), ctx);
  }
};

#endif  // QV_01_VOCAB_BASE_ERROR_H_
