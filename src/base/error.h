// The one error value of the program: a message, an optional wrapped cause and an
// optional typed record. Every operation returns base::Result<T>; nothing is thrown.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose text is `message` and which wraps `cause` (Go's %w).
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error that carries a typed record, recognisable by is<T>() and find<T>().
  template <class T>
  static Error withRecord(T record, std::string message) {
    Error e(std::move(message));
    e.record_ = std::make_shared<const T>(std::move(record));
    e.recordType_ = typeid(T);
    return e;
  }
  template <class T>
  static Error withRecord(T record, std::string message, Error cause) {
    Error e = withRecord(std::move(record), std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The record when this error itself carries a T (a wrapped one does not count).
  template <class T>
  const T* is() const {
    if (record_ && recordType_ == typeid(T)) return static_cast<const T*>(record_.get());
    return nullptr;
  }

  // The record of the first error in the chain (this one, then its causes) that carries a T.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* r = e->is<T>()) return r;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> record_;
  std::type_index recordType_ = typeid(void);
};

// The outcome of an operation: its value or the Error. Must-use: a caller that drops one
// without looking says so with base::ignore(result, "why").
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;
  Result() = default;
  Result(const Expected& e) : Expected(e) {}
  Result(Expected&& e) : Expected(std::move(e)) {}
};

// Drops a result on purpose; `why` says why its failure does not matter there.
template <class T>
void ignore(const Result<T>& /*result*/, std::string_view /*why*/) {}

// A failure from an operating-system call, keeping errno so callers can test for
// "does not exist" and friends.
struct SysError {
  int code = 0;
};

bool isNotExist(const Error& e);
bool isPermission(const Error& e);

// Go's lower-case text of an errno value: "no such file or directory".
std::string errnoText(int code);

// "op path: strerror" with a SysError record, as file operations report.
Error sysError(const std::string& op, const std::string& path, int code);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
