/*
 * Object keeps its members in a vector in insertion order and adds a hash index from key to
 * position once it reaches INDEX_FROM members. Copying, comparing and destroying nested Values use
 * explicit work stacks, so nesting depth is limited by memory and not by the call stack.
 * Destruction recurses cheaply for the first 64 levels on each thread, then detaches children into
 * a vector.
 */
#include "wire/value.h"

#include <cmath>

namespace wire {

// ---- Object ----------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Goes through set, so a repeated key keeps its first position and takes its last value.
  for (const Member& m : members) set(m.first, m.second);
}

// The index maps keys to positions, and the members are copied in the same order, so a copied
// index stays correct.
Object::Object(const Object& other)
    : members_(other.members_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // Copying first and then moving in leaves *this unchanged if the copy throws.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Object::build_index() {
  index_ = std::make_unique<Index>();
  index_->reserve(members_.size() * 2);
  for (std::size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].first, i);
}

void Object::set(std::string key, Value value) {
  if (index_) {
    // members_.size() is the position the key will have if it is new. For a key already present,
    // the value is replaced in place and the order is kept.
    auto [it, inserted] = index_->try_emplace(key, members_.size());
    if (!inserted) {
      members_[it->second].second = std::move(value);
      return;
    }
    members_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Below INDEX_FROM members a linear scan is used, so the quadratic cost is bounded by that
  // threshold.
  for (Member& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
  if (members_.size() >= INDEX_FROM) build_index();
}

const Value* Object::find(std::string_view key) const {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &members_[it->second].second;
  }
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Leaves the object empty and without an index, so later set and find calls start fresh.
std::vector<Object::Member> Object::release() {
  std::vector<Member> out = std::move(members_);
  members_.clear();
  index_.reset();
  return out;
}

// ---- Value -----------------------------------------------------------------

namespace {

// Moves the nested containers of v into `out`, leaving v shallow.
void detach_children(Value& v, std::vector<Value>& out) {
  if (v.is_array()) {
    for (Value& child : v.as_array()) {
      // Scalar children stay where they are; only containers can carry deep nesting.
      if (child.is_array() || child.is_object()) out.push_back(std::move(child));
    }
  } else if (v.is_object()) {
    // Object hands out only const members; release() gives them back whole.
    Object& o = v.as_object();
    // An object with no container members is left whole, avoiding the release and its
    // reallocation.
    bool deep = false;
    for (const auto& m : o) deep = deep || m.second.is_array() || m.second.is_object();
    if (!deep) return;
    std::vector<Object::Member> members = o.release();
    for (auto& m : members) {
      if (m.second.is_array() || m.second.is_object()) out.push_back(std::move(m.second));
    }
  }
}

// Nesting up to this depth is taken apart by plain recursion, which is
// cheapest; deeper values go through an explicit stack.
constexpr int RECURSIVE_DEPTH = 64;
// thread_local, so each thread counts only its own nested destruction.
thread_local int destroy_depth = 0;

}  // namespace

void Value::release_children() noexcept {
  if (destroy_depth < RECURSIVE_DEPTH) {
    ++destroy_depth;
    // Moving the children into a local frees them when the block ends, while the depth counter is
    // still raised.
    if (is_array()) {
      Array children = std::move(as_array());
    } else {
      std::vector<Object::Member> members = as_object().release();
    }
    --destroy_depth;
    return;
  }
  std::vector<Value> pending;
  detach_children(*this, pending);
  // Each popped value is shallow once its children are detached, so destroying it at the end of
  // the iteration nests no further.
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach_children(v, pending);
  }
}

Value::Value(const Value& other) {
  if (!other.is_container()) {
    v_ = other.v_;
    return;
  }
  // Each pair is a container still to be copied and the place for its copy.
  // Children are created in full before their places are handed out, so the
  // places never move.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_array()) {
      const Array& from = src->as_array();
      // All children are created at the final size before any address is pushed. Growing the array
      // one element at a time could reallocate and leave the pointers in work dangling.
      Array& to = dst->v_.emplace<Array>(from.size());
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i].is_container()) {
          work.emplace_back(&from[i], &to[i]);
        } else {
          to[i].v_ = from[i].v_;
        }
      }
    } else {
      const Object& from = src->as_object();
      Object& to = dst->v_.emplace<Object>();
      to.members_.reserve(from.members_.size());
      // Members are first made with null placeholders for the same reason, and then filled in or
      // queued.
      for (const auto& m : from.members_) to.members_.emplace_back(m.first, Value());
      if (from.index_) to.index_ = std::make_unique<Object::Index>(*from.index_);
      for (std::size_t i = 0; i < from.members_.size(); ++i) {
        const Value& child = from.members_[i].second;
        if (child.is_container()) {
          work.emplace_back(&child, &to.members_[i].second);
        } else {
          to.members_[i].second.v_ = child.v_;
        }
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool identical(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Kinds must match, so the integer 1 and the real 1.0 differ. Object members are compared in
    // order, key by key.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Kind::Int:
        if (x->as_int() != y->as_int()) return false;
        break;
      case Value::Kind::Real: {
        double p = x->as_real(), q = y->as_real();
        // Any NaN equals any NaN here, while 0.0 and -0.0 differ by their sign bit.
        if (std::isnan(p) || std::isnan(q)) {
          if (!(std::isnan(p) && std::isnan(q))) return false;
        } else if (p != q || std::signbit(p) != std::signbit(q)) {
          return false;
        }
        break;
      }
      case Value::Kind::Text:
        if (x->as_text() != y->as_text()) return false;
        break;
      case Value::Kind::Array: {
        const Array& p = x->as_array();
        const Array& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Value::Kind::Object: {
        const Object& p = x->as_object();
        const Object& q = y->as_object();
        if (p.size() != q.size()) return false;
        for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace wire
