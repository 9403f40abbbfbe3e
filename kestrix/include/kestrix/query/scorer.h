// Scorer: a doc set that also scores its current document; the per-segment
// product of a weight. One thread at a time. Holders that need the concrete
// type back (the boolean weight looks for term scorers among its clauses)
// ask is<T>() and downcast<T>(): one type-id comparison, no dynamic_cast.
#pragma once

#include <memory>
#include <typeinfo>

#include "kestrix/doc_id.h"
#include "kestrix/query/doc_set.h"

namespace kestrix::query {

class Scorer : public DocSet {
 public:
  // The score of the current document; only while on one (not END_OF_DOCS).
  virtual Score score() = 0;
};

// Whether the object's concrete type is exactly T (not a type derived from it).
template <class T, class Base>
bool is(const Base& object) {
  return typeid(object) == typeid(T);
}

// The object as its concrete type T, or null when it is of another type;
// borrowed, mutably borrowed, owned and shared forms.
template <class T, class Base>
const T* downcast(const Base* object) {
  return object != nullptr && is<T>(*object) ? static_cast<const T*>(object) : nullptr;
}
template <class T, class Base>
T* downcast(Base* object) {
  return object != nullptr && is<T>(*object) ? static_cast<T*>(object) : nullptr;
}
// Takes the object out of the pointer when it is a T; leaves it there otherwise.
template <class T, class Base>
std::unique_ptr<T> downcast(std::unique_ptr<Base>& object) {
  if (downcast<T>(object.get()) == nullptr) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(object.release()));
}
template <class T, class Base>
std::shared_ptr<T> downcast(const std::shared_ptr<Base>& object) {
  if (downcast<T>(object.get()) == nullptr) return nullptr;
  return std::static_pointer_cast<T>(object);
}

}  // namespace kestrix::query
