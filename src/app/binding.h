// Turns a member function of App into a bridge method: the JSON argument array is checked
// against the function's parameters (count and type, with errors naming the method), the
// function is called, and its result becomes JSON. A result's error fails the call with
// the error's text.
//
// Parameters: std::string, bool, base::Json (taken as sent, handed over by reference to
// the parsed argument, never copied here), or a record T with a static
// T::fromJson(const base::Json&) -> base::Result<T>.
// Results: void, base::Result<void>, base::Result<T> or T, where T is base::Json, a
// string, bool or number, a record with toJson(const T&) (found next to T) or a member
// toJson(), a std::vector of those (a JSON array) or a std::optional (null when empty).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/traits.h"
#include "shell/shell.h"

namespace app::bridge {

template <class T>
base::Json toBridge(const T& v) {
  if constexpr (std::is_same_v<T, base::Json>) {
    return v;
  } else if constexpr (requires { toJson(v); }) {
    return toJson(v);
  } else if constexpr (requires { v.toJson(); }) {
    return v.toJson();
  } else if constexpr (base::isSpecialization<T, std::vector>) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(toBridge(e));
    return out;
  } else if constexpr (base::isSpecialization<T, std::optional>) {
    return v ? toBridge(*v) : base::Json(nullptr);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string>,
                  "a bridge result needs toJson()");
    return base::Json(v);
  }
}

template <class R>
base::Result<base::Json> deliver(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (base::isSpecialization<T, base::Result>) {
    if (!r) return base::fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) return base::Json(nullptr);
    else if constexpr (std::is_same_v<typename T::value_type, base::Json>) return std::move(*r);
    else return toBridge(*r);
  } else if constexpr (std::is_same_v<T, base::Json>) {
    return std::move(r);
  } else {
    return toBridge(r);
  }
}

inline std::string jsonTypeName(const base::Json& j) { return j.type_name(); }

// What a decoded argument is held as until the call: a JSON argument stays where the
// parser put it.
template <class T>
struct Decoded {
  using type = T;
};
template <>
struct Decoded<base::Json> {
  using type = std::reference_wrapper<const base::Json>;
};
template <class T>
using DecodedT = typename Decoded<T>::type;

template <class T>
base::Result<DecodedT<T>> argument(const std::string& method, std::size_t index, const base::Json& j) {
  auto wrongType = [&](const char* want) {
    return base::failf("%s: argument %d must be %s, got %s", method, index + 1, want, jsonTypeName(j));
  };
  if constexpr (std::is_same_v<T, base::Json>) {
    return std::cref(j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrongType("a string");
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return wrongType("a boolean");
    return j.get<bool>();
  } else {
    if (!j.is_object()) return wrongType("an object");
    auto decoded = T::fromJson(j);
    if (!decoded) return base::failf("%s: argument %d: %w", method, index + 1, decoded.error());
    return decoded;
  }
}

// A decoded argument as the parameter takes it: JSON as the reference it is held by,
// anything else moved.
template <class A, class V>
decltype(auto) pass(V& value) {
  if constexpr (std::is_same_v<std::decay_t<A>, base::Json>) {
    return static_cast<const base::Json&>(value);
  } else {
    return std::move(value);
  }
}

template <class Obj, class R, class... A, std::size_t... I>
base::Result<base::Json> callWith(Obj& obj, R (Obj::*fn)(A...), [[maybe_unused]] const std::string& method,
                                  [[maybe_unused]] const base::Json& args, std::index_sequence<I...>) {
  std::tuple<base::Result<DecodedT<std::decay_t<A>>>...> decoded{argument<std::decay_t<A>>(method, I, args[I])...};
  std::optional<base::Error> firstError;
  [[maybe_unused]] auto check = [&firstError](const auto& r) {
    if (!firstError && !r) firstError = r.error();
  };
  (check(std::get<I>(decoded)), ...);
  if (firstError) return base::fail(*firstError);
  if constexpr (std::is_void_v<R>) {
    (obj.*fn)(pass<A>(*std::get<I>(decoded))...);
    return base::Json(nullptr);
  } else {
    return deliver((obj.*fn)(pass<A>(*std::get<I>(decoded))...));
  }
}

// The binding named `name` that calls obj.fn; obj must outlive the shell's run.
template <class Obj, class R, class... A>
shell::Binding method(std::string name, Obj& obj, R (Obj::*fn)(A...)) {
  shell::Method call = [&obj, fn, name](const base::Json& args) -> base::Result<base::Json> {
    if (!args.is_array() && !args.is_null()) {
      return base::failf("%s: arguments must be a JSON array, got %s", name, jsonTypeName(args));
    }
    std::size_t got = args.is_array() ? args.size() : 0;
    if (got != sizeof...(A)) {
      return base::failf("%s: expected %d argument%s, got %d", name, sizeof...(A), sizeof...(A) == 1 ? "" : "s", got);
    }
    return callWith(obj, fn, name, args, std::index_sequence_for<A...>{});
  };
  return {std::move(name), std::move(call)};
}

}  // namespace app::bridge
