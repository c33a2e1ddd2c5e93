// Format strings checked while compiling, as std::format_string is: every base::sprintf,
// errorf, failf and logf call checks its literal against its arguments' types, so a wrong
// verb or a missing argument is a compile error instead of "%!d(...)" in a user's message.
//
// The verbs are those sprintfArgs prints (no flags, widths or precisions):
//   %v %s  any argument             %q  a string, error, duration or list
//   %d     an integer or duration   %x  an integer, duration, string or error
//   %w     an error, in errorf/failf only (the wrapped cause)      %%  a percent sign
// A failed check names itself in the compiler's message: "call to non-constexpr function
// 'formatError_...'", with the format text in the note below it.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/traits.h"

namespace base {

// A format known only at run time (a table in a test, say); sprintf checks nothing and
// prints the "%!d(...)" markers for what does not fit.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtimeFormat(std::string_view text) { return RuntimeFormat{text}; }

namespace format_detail {

// What an argument prints as: the FmtArg alternative it becomes.
enum class Kind { String, Bool, Integer, Float, Duration, Error, List, Other };

template <class A>
consteval Kind kindOf() {
  using T = std::remove_cvref_t<A>;
  if constexpr (isSpecialization<T, std::optional>) {
    return kindOf<typename T::value_type>();  // "<nil>" when empty
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::Bool;
  } else if constexpr (std::is_same_v<T, char>) {
    return Kind::String;
  } else if constexpr (std::is_integral_v<T>) {
    return Kind::Integer;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Kind::Float;
  } else if constexpr (isSpecialization<T, std::chrono::duration>) {
    return Kind::Duration;
  } else if constexpr (std::is_convertible_v<const T&, const Error&>) {
    return Kind::Error;
  } else if constexpr (std::is_convertible_v<const T&, const std::vector<std::string>&>) {
    return Kind::List;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> ||
                       std::is_convertible_v<const T&, std::string>) {
    return Kind::String;
  } else {
    return Kind::Other;
  }
}

// What is wrong with a format for its arguments, if anything.
enum class Problem {
  None,
  UnknownVerb,
  LonePercent,
  TooFewArguments,
  TooManyArguments,
  DNeedsInteger,
  XNeedsIntegerOrText,
  QNeedsText,
  WOutsideErrorf,
  WNeedsError,
};

constexpr Problem findProblem(std::string_view format, std::span<const Kind> kinds, bool wraps) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return Problem::LonePercent;
    char verb = format[++i];
    if (verb == '%') continue;
    if (verb != 'v' && verb != 's' && verb != 'd' && verb != 'q' && verb != 'x' && verb != 'w') {
      return Problem::UnknownVerb;
    }
    if (next >= kinds.size()) return Problem::TooFewArguments;
    Kind k = kinds[next++];
    switch (verb) {
      case 'd':
        if (k != Kind::Integer && k != Kind::Duration) return Problem::DNeedsInteger;
        break;
      case 'x':
        if (k != Kind::Integer && k != Kind::Duration && k != Kind::String && k != Kind::Error) {
          return Problem::XNeedsIntegerOrText;
        }
        break;
      case 'q':
        if (k != Kind::String && k != Kind::Error && k != Kind::Duration && k != Kind::List) return Problem::QNeedsText;
        break;
      case 'w':
        if (!wraps) return Problem::WOutsideErrorf;
        if (k != Kind::Error) return Problem::WNeedsError;
        break;
      default:
        break;
    }
  }
  return next < kinds.size() ? Problem::TooManyArguments : Problem::None;
}

// Never defined: the checker calls one only on a bad format, which stops the constant
// evaluation there and puts the function's name in the compiler's error.
void formatError_unknownVerb_use_v_s_d_q_x_w_or_percent();
void formatError_formatEndsInLonePercent_write_percentPercent();
void formatError_tooFewArguments();
void formatError_tooManyArguments();
void formatError_d_takesAnIntegerOrDuration();
void formatError_x_takesAnIntegerDurationStringOrError();
void formatError_q_takesAStringErrorDurationOrList();
void formatError_w_onlyInErrorfOrFailf_use_v();
void formatError_w_takesAnError();

consteval void check(std::string_view format, std::span<const Kind> kinds, bool wraps) {
  switch (findProblem(format, kinds, wraps)) {
    case Problem::None: break;
    case Problem::UnknownVerb: formatError_unknownVerb_use_v_s_d_q_x_w_or_percent(); break;
    case Problem::LonePercent: formatError_formatEndsInLonePercent_write_percentPercent(); break;
    case Problem::TooFewArguments: formatError_tooFewArguments(); break;
    case Problem::TooManyArguments: formatError_tooManyArguments(); break;
    case Problem::DNeedsInteger: formatError_d_takesAnIntegerOrDuration(); break;
    case Problem::XNeedsIntegerOrText: formatError_x_takesAnIntegerDurationStringOrError(); break;
    case Problem::QNeedsText: formatError_q_takesAStringErrorDurationOrList(); break;
    case Problem::WOutsideErrorf: formatError_w_onlyInErrorfOrFailf_use_v(); break;
    case Problem::WNeedsError: formatError_w_takesAnError(); break;
  }
}

template <class... A>
inline constexpr std::array<Kind, sizeof...(A)> kindsOf{kindOf<A>()...};

}  // namespace format_detail

// A format for arguments of types A...; `Wraps`: errorf's, where %w wraps an error.
template <bool Wraps, class... A>
class BasicFormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& text) : text_(text) {
    format_detail::check(text_, format_detail::kindsOf<A...>, Wraps);
  }
  BasicFormatString(RuntimeFormat runtime) : text_(runtime.text) {}

  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The parameter types of sprintf/logf and of errorf/failf; type_identity keeps the format
// from taking part in deducing A.
template <class... A>
using FormatString = BasicFormatString<false, std::type_identity_t<A>...>;
template <class... A>
using ErrorFormatString = BasicFormatString<true, std::type_identity_t<A>...>;

}  // namespace base
