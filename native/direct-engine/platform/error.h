// Error values. Operations return Result<T> (or Status) instead of throwing.
//
// An Error is immutable and shared: copying it keeps its identity, so a fixed
// error is one static value that callers compare with Is(). Wrapping keeps the
// cause: Is() walks the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orbelune::platform {

class [[nodiscard]] Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message);
  // A fixed error: a new error that is never destroyed, so that a thread
  // still running while the process exits may return it.
  static const Error& Fixed(std::string message);
  // A new error whose message is `format` with its first "%w" replaced by the
  // cause's message (or the cause's message appended when there is no "%w");
  // the cause is kept.
  static Error Wrap(std::string_view format, const Error& cause);

  const std::string& Message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // Identity, not message equality.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::unique_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err or any error in its cause chain is target.
bool Is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace orbelune::platform
