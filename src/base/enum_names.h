// Modes and back ends are enums inside the program and words at its edges (JSON, stored
// files, command lines, logs). Each enum keeps one table of its words; these two lookups
// read it both ways, so a word is written in one place only.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace base {

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// The word of a value; empty for a value the table lacks.
template <class E>
constexpr std::string_view nameOf(std::span<const EnumName<E>> table, E value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

// The value of an exact word; nothing for any other text.
template <class E>
constexpr std::optional<E> valueOf(std::span<const EnumName<E>> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace base
