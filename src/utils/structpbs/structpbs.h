// NewStruct: a map of names to C++ values as a google.protobuf.Struct.
//
// Values convert by the usual Struct rules: texts to string values,
// booleans to bool values, numbers to number values, maps keyed by text to
// struct values, absent optionals and nullptr to null. Beyond those rules any
// list or array converts element by element, whatever its element type, so a
// std::vector<std::string> needs no copying into a list of generic values
// first. std::any is looked into at run time; a type it holds that none of
// the rules accept fails with "invalid type: <type>". Keys and texts must be
// valid UTF-8, otherwise "invalid UTF-8 in string: %q" with the text quoted.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <any>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "utils/errors/errors.h"

namespace structpbs {

bool ValidUtf8(std::string_view s);
// The text as a double-quoted literal with escapes, bytes that are not
// UTF-8 written as \xNN (the form %q prints).
std::string Quote(std::string_view s);

errors::Error InvalidUtf8Error(std::string_view s);
errors::Result<google::protobuf::Value> StringValue(std::string_view s);
errors::Result<google::protobuf::Value> AnyValue(const std::any& v);

namespace detail {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
} && TextLike<typename T::key_type>;

template <class T>
concept ListLike = !TextLike<T> && !MapLike<T> && requires(const T& r) {
  std::begin(r);
  std::end(r);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

}  // namespace detail

template <class T>
errors::Result<google::protobuf::Value> NewValue(const T& v);

template <class M>
  requires detail::MapLike<M>
errors::Result<google::protobuf::Struct> NewStruct(const M& m) {
  google::protobuf::Struct out;
  for (const auto& [key, value] : m) {
    std::string_view k = key;
    if (!ValidUtf8(k)) return InvalidUtf8Error(k);
    auto converted = NewValue(value);
    if (!converted.ok()) return converted.error();
    (*out.mutable_fields())[std::string(k)] = std::move(converted.value());
  }
  return out;
}

template <class T>
errors::Result<google::protobuf::Value> NewValue(const T& v) {
  google::protobuf::Value out;
  if constexpr (std::is_same_v<T, google::protobuf::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    out.set_null_value(google::protobuf::NULL_VALUE);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.set_bool_value(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out.set_number_value(static_cast<double>(v));
  } else if constexpr (detail::TextLike<T>) {
    return StringValue(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::any>) {
    return AnyValue(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out.set_null_value(google::protobuf::NULL_VALUE);
    } else {
      return NewValue(*v);
    }
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit([](const auto& held) { return NewValue(held); }, v);
  } else if constexpr (detail::MapLike<T>) {
    auto s = NewStruct(v);
    if (!s.ok()) return s.error();
    *out.mutable_struct_value() = std::move(s.value());
  } else if constexpr (detail::ListLike<T>) {
    auto* list = out.mutable_list_value();  // an empty range still gives an (empty) list value
    for (const auto& element : v) {
      auto converted = NewValue(element);
      if (!converted.ok()) return converted.error();
      *list->add_values() = std::move(converted.value());
    }
  } else {
    static_assert(sizeof(T) == 0, "structpbs: no conversion for this type");
  }
  return out;
}

}  // namespace structpbs
