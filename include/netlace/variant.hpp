// Public header: the automation variant through which properties take and give values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "netlace/export.hpp"

namespace netlace {

/// A value of one of the automation types: Empty, Null, Boolean, Integer (16-bit),
/// Long (32-bit), Single, Double or String (one character per byte).
class NETLACE_API Variant {
 public:
  /// The kinds of value a Variant can hold.
  enum class Type { Empty, Null, Boolean, Integer, Long, Single, Double, String };

  /// An empty variant (nothing assigned).
  Variant() = default;
  /// A Boolean; true reads as -1 when converted to a number.
  Variant(bool value) : value_(value) {}
  /// An Integer (16-bit).
  Variant(std::int16_t value) : value_(value) {}
  /// A Long (32-bit).
  Variant(std::int32_t value) : value_(value) {}
  /// A Single (single-precision float).
  Variant(float value) : value_(value) {}
  /// A Double.
  Variant(double value) : value_(value) {}
  /// A String.
  Variant(std::string value) : value_(std::move(value)) {}
  /// A String from a C string.
  Variant(const char* value) : value_(std::string(value)) {}

  /// The Null value, which no conversion accepts.
  static Variant Null();

  /// The kind of value held.
  Type GetType() const noexcept { return static_cast<Type>(value_.index()); }
  /// True when nothing has been assigned.
  bool IsEmpty() const noexcept { return GetType() == Type::Empty; }
  /// True for the Null value.
  bool IsNull() const noexcept { return GetType() == Type::Null; }

  /// Converts to a Boolean (numbers: not zero; texts: True/False or a number); error 13 if not.
  bool ToBoolean() const;
  /// Converts to a 16-bit integer, rounding half to even; error 6 on overflow, 13 for non-numbers.
  std::int16_t ToInteger() const;
  /// Converts to a 32-bit integer, rounding half to even; error 6 on overflow, 13 for non-numbers.
  std::int32_t ToLong() const;
  /// Converts to single precision; error 6 when out of its range, 13 for non-numbers.
  float ToSingle() const;
  /// Converts to double precision; error 13 for texts that are not numbers.
  double ToDouble() const;
  /// Converts to text: numbers in plain decimal, Booleans as True or False, Empty as "".
  std::string ToText() const;

  /// The held text; only meaningful when GetType() is String.
  const std::string& StringValue() const { return std::get<std::string>(value_); }

  /// Same kind and same value.
  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

 private:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) { return true; }
  };
  std::variant<std::monostate, NullTag, bool, std::int16_t, std::int32_t, float, double,
               std::string>
      value_;
};

}  // namespace netlace
