// Option value parsers, the bottom layer of the flag library: the Parser interface that every
// option type implements, one parser per basic value type, the Duration of every configuration
// record, and LoadParsers, which builds the table from value type to parser for one load run.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "platform/base/error.h"
#include "varsk/parse/duration.h"

namespace varsk::parse {

// The option value interface. A parser holds exactly one value of its type.
class Parser {
 public:
  virtual ~Parser() = default;
  // Parses one occurrence of the option and stores the result (list types append).
  virtual base::Status Set(std::string_view text) = 0;
  // The current value as a generic value.
  virtual std::any Get() const = 0;
  // Replaces the value. `value` must hold the parser's own field type.
  virtual void SetValue(const std::any& value) = 0;
  // The value as text; the help shows it as the default, and none when it is empty.
  virtual std::string String() const = 0;
  // True only for booleans: the option alone, without a value, means true.
  virtual bool IsBoolFlag() const { return false; }

  // What the flag library needs beyond the option interface: a fresh copy for each flag of a
  // load run, the C++ type of the field the parser serves, and the copies between the parser's
  // value and such a field (`field` points to an object of FieldType()).
  virtual std::unique_ptr<Parser> Clone() const = 0;
  virtual std::type_index FieldType() const = 0;
  virtual void StoreTo(void* field) const = 0;
  virtual void LoadFrom(const void* field) = 0;
};

// Value type -> parser. Entries are shared: the help output calls SetValue on the registered
// parser itself, while a load run works on clones.
using ParserTable = std::map<std::type_index, std::shared_ptr<Parser>>;

namespace internal {

// The parts every parser over one value of type T shares.
template <class T, class Derived>
class ValueParser : public Parser {
 public:
  ValueParser() = default;
  explicit ValueParser(T v) : value_(std::move(v)) {}

  const T& Value() const { return value_; }
  T& Value() { return value_; }

  std::any Get() const override { return value_; }
  void SetValue(const std::any& value) override { value_ = std::any_cast<const T&>(value); }
  std::unique_ptr<Parser> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  std::type_index FieldType() const override { return typeid(T); }
  void StoreTo(void* field) const override { *static_cast<T*>(field) = value_; }
  void LoadFrom(const void* field) override { value_ = *static_cast<const T*>(field); }

 protected:
  T value_{};
};

}  // namespace internal

class BoolValue final : public internal::ValueParser<bool, BoolValue> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return true; }
};

// The platform integer of the records (`int`, 32 bits): parsed in the 64-bit range, then the
// low part kept.
class IntValue final : public internal::ValueParser<int, IntValue> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
};

class Int64Value final : public internal::ValueParser<int64_t, Int64Value> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
};

class UintValue final : public internal::ValueParser<unsigned, UintValue> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
};

class Uint64Value final : public internal::ValueParser<uint64_t, Uint64Value> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
};

class StringValue final : public internal::ValueParser<std::string, StringValue> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
};

class Float64Value final : public internal::ValueParser<double, Float64Value> {
 public:
  using ValueParser::ValueParser;
  base::Status Set(std::string_view text) override;
  std::string String() const override;
};

// A point in time with the zone it was written in.
struct Time {
  int64_t UnixSeconds = -62135596800;  // Go's zero time, 0001-01-01 UTC
  int32_t Nanos = 0;
  int OffsetSeconds = 0;  // east of UTC
  std::string Zone = "UTC";  // "UTC", or empty for a numeric offset

  bool operator==(const Time&) const = default;
  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction without trailing zeros, the numeric
  // offset, then the zone name (the offset again when the zone has no name).
  std::string String() const;
};

class TimeValue final : public internal::ValueParser<Time, TimeValue> {
 public:
  using ValueParser::ValueParser;
  // RFC 3339 with "Z" or a numeric offset, seconds required, fraction optional.
  base::Status Set(std::string_view text) override;
  std::string String() const override { return value_.String(); }
};

// Adapts an option type with its own value operations (Set and String, optionally Get and
// SetValue) to Parser: Duration, and the list and map types of the records.
template <class T>
class MethodParser final : public internal::ValueParser<T, MethodParser<T>> {
 public:
  using internal::ValueParser<T, MethodParser<T>>::ValueParser;
  base::Status Set(std::string_view text) override { return this->value_.Set(text); }
  std::string String() const override { return this->value_.String(); }
  std::any Get() const override {
    if constexpr (requires(const T& v) { v.Get(); }) {
      return this->value_.Get();
    } else {
      return this->value_;
    }
  }
};

// Parses the text of one option as Go's strconv does (base prefixes 0x, 0o, 0b and a leading 0
// for octal, underscores between digits): the shared number syntax of the parsers above.
base::Result<int64_t> ParseInt(std::string_view text);
base::Result<uint64_t> ParseUint(std::string_view text);
base::Result<double> ParseFloat(std::string_view text);
base::Result<bool> ParseBool(std::string_view text);

// A new table holding fresh parsers for bool, int, int64, unsigned, uint64, string, double,
// Duration and Time, then every entry of `custom`, which replaces a default of the same type.
base::Result<ParserTable> LoadParsers(const ParserTable& custom);

}  // namespace varsk::parse
