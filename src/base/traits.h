// Questions templates ask about a type.
#pragma once

namespace base {

// Whether T is Template<...>: isSpecialization<std::optional<int>, std::optional>.
// Templates of type parameters only (vector, optional, chrono::duration, Result).
template <class T, template <class...> class Template>
inline constexpr bool isSpecialization = false;
template <template <class...> class Template, class... Args>
inline constexpr bool isSpecialization<Template<Args...>, Template> = true;

}  // namespace base
