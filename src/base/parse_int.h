// Integers read from text: the whole text is the number, in the given radix, with no
// blank, no "+" and no prefix; a "-" only for a signed type; nullopt when it does not fit.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace base {

template <std::integral T>
std::optional<T> parseInt(std::string_view text, int radix = 10) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, radix);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace base
