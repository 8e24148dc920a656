// The JSON value that commands are read into and events are written from.
// One thread at a time: a Value is used by one thread at a time; nothing is shared.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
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
  Object(const Object& other);
  Object(Object&&) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&&) noexcept = default;
  ~Object() = default;

  void set(std::string key, Value value);
  void reserve(std::size_t n);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Defined below, once Value is complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // Moves the members out (used to take deep values apart without recursion).
  std::vector<Member> release();

 private:
  friend class Value;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  // Small objects (every event, most commands) are searched linearly; the
  // index is built once an object grows past this size, so that a line with
  // many keys still parses in linear time.
  static constexpr std::size_t INDEX_FROM = 12;
  void build_index();

  std::vector<Member> members_;
  // Position of each key in members_, present only for large objects.
  std::unique_ptr<Index> index_;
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
  // Explicit, so that a braced list of one array is read alike by every
  // compiler: were an Array a Value implicitly, Array{Array{}} would be an
  // empty array to one compiler and an array holding an empty array to
  // another. Array{Value(Array{})} is the latter everywhere.
  explicit Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Copying and destroying walk deeply nested values (a line of a million
  // '[') with an explicit stack, so neither can overflow the call stack.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (is_container()) release_children();
  }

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
  bool is_container() const { return is_array() || is_object(); }
  // Takes the members of an array or object apart (see ~Value).
  void release_children() noexcept;

  // The order of the alternatives matches Kind.
  std::variant<Null, bool, BigInt, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// Structural identity, for tests and round-trip checks: same kinds, same
// members in the same order, equal integers and texts, and reals with the
// same value where NaN matches NaN and -0.0 differs from 0.0. Walks deep
// values without recursion.
bool identical(const Value& a, const Value& b);

}  // namespace wire
