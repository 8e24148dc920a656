// The JSON value that commands are read into and events are written from.
// Thread-bound: a Value is used by one thread at a time; nothing is shared.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace wire {

// Integers in commands are exact at any size (seeds, huge speeds).
using BigInt = boost::multiprecision::cpp_int;

class Value;

using Array = std::vector<Value>;

// An object keeps its keys in insertion order. Setting a key that is already
// present keeps its first position and replaces its value, which is how a
// repeated key in a command line behaves ("last value counts").
//
// Texts, keys included, are held as generalised UTF-8: UTF-8 that may also
// encode lone surrogates (U+D800..U+DFFF) as three-byte sequences, since a
// `\u` escape in a command line can produce one.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // Moves the members out (used to take deep values apart without recursion).
  std::vector<Member> release();

 private:
  std::vector<Member> members_;
  // Position of each key in members_, so that a line with many keys parses in
  // linear time.
  std::unordered_map<std::string, std::size_t> index_;
};

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, Text, Array, Object };

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(BigInt(i)) {}
  Value(long i) : v_(BigInt(i)) {}
  Value(long long i) : v_(BigInt(i)) {}
  Value(BigInt i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Deeply nested values (a line of a million '[') are taken apart without
  // recursion so that destroying them cannot overflow the stack.
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const BigInt& as_int() const { return std::get<BigInt>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

 private:
  // The order of the alternatives matches Kind.
  std::variant<Null, bool, BigInt, double, std::string, Array, Object> v_;
};

}  // namespace wire
