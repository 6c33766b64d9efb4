// Error values: every failure of the program travels as an `Error` inside a
// `Result<T>` (std::expected). An error holds a chain of messages, outermost
// context first, then each cause in turn, and may carry hint lines: advice
// shown under the error line, such as what the user can do instead. Only the
// top of main prints one.
// An error may also carry a kind, set where it is made, for callers that
// answer some failures differently (a busy store is worth a retry).
// Thread-safety: plain values; share none across threads without copying.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf {

// What kind of failure an error is, set where the error is made, for the
// callers that act on it; most are Other. Contexts added later keep it.
enum class ErrorKind {
  Other,
  // A resource held by someone else stayed unavailable past the wait
  // allowed (a database locked by another connection past the busy
  // timeout).
  Busy,
  // The input is damaged: encoded data that does not decode (a gzip stream
  // with a bad header, corrupt data or an early end).
  Corruption,
  // Reading or writing a file failed in the system (the OTLP spool's
  // checks, directories, write, flushes and rename).
  IoError,
  // The input goes past a bound the program sets rather than breaking a
  // rule of its format (JSON nested deeper than the reader goes, a body
  // that decodes to more than the request limit).
  LimitExceeded,
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps `cause` under the context message `context`.
  static Error with_cause(std::string context, Error cause) {
    cause.chain_.insert(cause.chain_.begin(), std::move(context));
    return cause;
  }

  // Puts a context message in front of the chain; returns *this.
  Error& wrap(std::string context) {
    chain_.insert(chain_.begin(), std::move(context));
    return *this;
  }

  // Replaces the outermost message (a context that says more than the one a
  // lower layer gave); returns *this.
  Error& reword(std::string message) {
    chain_.front() = std::move(message);
    return *this;
  }

  // Adds a hint line; returns *this. Hints stay apart from the chain so that
  // a line break of the message's own is never confused with one inside a
  // name or text taken from input: the printer escapes control characters
  // in the chain and in every hint alike, and gives each hint a line.
  Error& hint(std::string line) {
    hints_.push_back(std::move(line));
    return *this;
  }

  // Sets the kind; returns *this. Contexts added later keep it.
  Error& set_kind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  ErrorKind kind() const { return kind_; }

  // The outermost message only (warnings, API error bodies).
  const std::string& message() const { return chain_.front(); }

  // The whole chain joined with ": " (what "Error: ..." lines print).
  std::string chained() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i != 0) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  const std::vector<std::string>& chain() const { return chain_; }
  // The hint lines in the order added (none for most errors).
  const std::vector<std::string>& hints() const { return hints_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::vector<std::string> hints_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("message");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps the error of a failed result in a context message; passes success on.
template <class T>
Result<T> with_context(Result<T> r, std::string context) {
  if (!r) r.error().wrap(std::move(context));
  return r;
}

}  // namespace kf

namespace kf {

// The text when present, else a failure whose message is exactly `message`.
inline Result<std::string> require_present(std::optional<std::string> value, std::string message) {
  if (value) return std::move(*value);
  return fail(std::move(message));
}

}  // namespace kf
