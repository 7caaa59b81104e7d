#include "netlace/variant.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "netlace/automation_error.hpp"

namespace netlace {

namespace {

[[noreturn]] void ThrowOverflow() {
  throw AutomationError(errors::kOverflow, "Overflow");
}
[[noreturn]] void ThrowTypeMismatch() {
  throw AutomationError(errors::kTypeMismatch, "Type mismatch");
}
[[noreturn]] void ThrowInvalidUseOfNull() {
  throw AutomationError(errors::kInvalidUseOfNull, "Invalid use of Null");
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a decimal number: blanks around it, an optional sign, digits with an optional point
// (at least one digit), and an optional exponent. Anything else, the empty text included, is
// no number. A magnitude beyond double precision is an overflow; one too small for it is 0.
std::optional<double> ParseNumber(std::string_view text) {
  text = TrimBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa_start = i;
  std::size_t integer_digits = 0;  // significant digits before the point
  std::size_t leading_zeros = 0;   // zeros after the point before the first non-zero digit
  bool seen_point = false;
  bool seen_digit = false;
  bool seen_nonzero = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      seen_digit = true;
      if (c != '0') seen_nonzero = true;
      if (!seen_point && seen_nonzero) ++integer_digits;
      if (seen_point && !seen_nonzero) ++leading_zeros;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size() || !IsDigit(text[i])) return std::nullopt;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Saturate: any exponent this large is already far outside double precision.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + mantissa_start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    if (!seen_nonzero) return negative ? -0.0 : 0.0;
    // Decide between overflow and underflow by the decimal magnitude of the first significant
    // digit.
    const std::int64_t magnitude = integer_digits > 0
                                       ? static_cast<std::int64_t>(integer_digits) - 1 + exponent
                                       : exponent - static_cast<std::int64_t>(leading_zeros) - 1;
    if (magnitude > 0) ThrowOverflow();
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != last) return std::nullopt;
  return negative ? -value : value;
}

double TextToDouble(const std::string& text) {
  const std::optional<double> value = ParseNumber(text);
  if (!value) ThrowTypeMismatch();
  return *value;
}

// Rounds to the nearest whole number, halves to the even one, and checks the range of T.
template <typename T>
T RoundToInteger(double value) {
  if (std::isnan(value)) ThrowOverflow();
  // The conversion rounds halves to even whatever the floating-point rounding mode is.
  double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  if (whole < static_cast<double>(std::numeric_limits<T>::min()) ||
      whole > static_cast<double>(std::numeric_limits<T>::max())) {
    ThrowOverflow();
  }
  return static_cast<T>(whole);
}

// Narrows to single precision. Doubles that round to the largest float are taken; beyond
// that the value does not fit and is an overflow.
float NarrowToSingle(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two (2^128 - 2^103): from here on
  // rounding to a float would give infinity.
  constexpr double kLimit = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  if (magnitude >= kLimit) ThrowOverflow();
  if (magnitude > kMax) return value < 0 ? -std::numeric_limits<float>::max() : kMax;
  return static_cast<float>(value);
}

// The shortest decimal text that reads back as the same value: plain digits for ordinary
// magnitudes, an exponent such as 1E+20 or 1E-07 for very large or very small ones.
template <typename F>
std::string FloatingToText(F value) {
  if (value == 0) return "0";  // also for minus zero
  char buffer[64];
  const F magnitude = std::fabs(value);
  const bool plain = magnitude >= static_cast<F>(1e-5) && magnitude < static_cast<F>(1e15);
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.value_ = NullTag{};
  return v;
}

bool Variant::ToBoolean() const {
  switch (GetType()) {
    case Type::Empty:
      return false;
    case Type::Null:
      ThrowInvalidUseOfNull();
    case Type::Boolean:
      return std::get<bool>(value_);
    case Type::Integer:
      return std::get<std::int16_t>(value_) != 0;
    case Type::Long:
      return std::get<std::int32_t>(value_) != 0;
    case Type::Single:
      return std::get<float>(value_) != 0;
    case Type::Double:
      return std::get<double>(value_) != 0;
    case Type::String: {
      const std::string_view text = TrimBlanks(std::get<std::string>(value_));
      if (EqualsIgnoringCase(text, "True")) return true;
      if (EqualsIgnoringCase(text, "False")) return false;
      return TextToDouble(std::get<std::string>(value_)) != 0;
    }
  }
  ThrowTypeMismatch();
}

double Variant::ToDouble() const {
  switch (GetType()) {
    case Type::Empty:
      return 0;
    case Type::Null:
      ThrowInvalidUseOfNull();
    case Type::Boolean:
      return std::get<bool>(value_) ? -1 : 0;
    case Type::Integer:
      return std::get<std::int16_t>(value_);
    case Type::Long:
      return std::get<std::int32_t>(value_);
    case Type::Single:
      return std::get<float>(value_);
    case Type::Double:
      return std::get<double>(value_);
    case Type::String:
      return TextToDouble(std::get<std::string>(value_));
  }
  ThrowTypeMismatch();
}

std::int16_t Variant::ToInteger() const {
  if (GetType() == Type::Integer) return std::get<std::int16_t>(value_);
  return RoundToInteger<std::int16_t>(ToDouble());
}

std::int32_t Variant::ToLong() const {
  if (GetType() == Type::Long) return std::get<std::int32_t>(value_);
  return RoundToInteger<std::int32_t>(ToDouble());
}

float Variant::ToSingle() const {
  if (GetType() == Type::Single) return std::get<float>(value_);
  return NarrowToSingle(ToDouble());
}

std::string Variant::ToText() const {
  switch (GetType()) {
    case Type::Empty:
      return {};
    case Type::Null:
      ThrowInvalidUseOfNull();
    case Type::Boolean:
      return std::get<bool>(value_) ? "True" : "False";
    case Type::Integer:
      return std::to_string(std::get<std::int16_t>(value_));
    case Type::Long:
      return std::to_string(std::get<std::int32_t>(value_));
    case Type::Single:
      return FloatingToText(std::get<float>(value_));
    case Type::Double:
      return FloatingToText(std::get<double>(value_));
    case Type::String:
      return std::get<std::string>(value_);
  }
  ThrowTypeMismatch();
}

}  // namespace netlace
