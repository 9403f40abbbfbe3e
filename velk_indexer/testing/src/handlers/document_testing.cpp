#include "velk_indexer/handlers/document_testing.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/schema/document/value.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer::testutil {

namespace {

using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::LeafType;
using kestrix::schema::document::OwnedValue;
using kestrix::schema::document::ReferenceValueLeaf;

// The JSON of a viewed value, built while walk_value visits it: the arrays
// and objects being filled wait on a stack, and a finished value goes into
// the one on top (of pairs with one key the last wins) or is the result. A
// container past the request depth is written as null, and what it holds
// only walked through.
template <class V>
class JsonBuilder {
 public:
  using Step = kx::Result<void, std::monostate>;

  Step leaf(const ReferenceValueLeaf& leaf) {
    if (skipped_ == 0) add(leaf_json(leaf));
    return {};
  }
  Step begin_array(const typename V::ArrayIter&) { return open(Json::array()); }
  Step begin_object(const typename V::ObjectIter&) { return open(Json::object()); }
  kx::Result<bool, std::monostate> key(std::string_view key) {
    if (skipped_ > 0) return false;
    open_.back().key = key;
    return true;
  }
  Step end_pair() { return {}; }
  Step end() {
    if (skipped_ > 0) {
      --skipped_;
      return {};
    }
    Json finished = std::move(open_.back().json);
    open_.pop_back();
    add(std::move(finished));
    return {};
  }

  Json take() { return std::move(done_); }

 private:
  struct Open {
    Json json;
    std::string_view key;  // of the pair being walked, borrowed from the value
  };

  static Json leaf_json(const ReferenceValueLeaf& leaf) {
    switch (leaf.type()) {
      case LeafType::Str: return Json(std::string(leaf.str()));
      case LeafType::U64: return Json(leaf.u64());
      case LeafType::I64: return Json(leaf.i64());
      case LeafType::F64: return std::isfinite(leaf.f64()) ? Json(leaf.f64()) : Json();
      case LeafType::Bool: return Json(leaf.boolean());
      case LeafType::Date: return Json(date_text(leaf.date()));
      case LeafType::Null:
      case LeafType::PreTokStr:
      case LeafType::Facet:
      case LeafType::Bytes:
      case LeafType::IpAddr: break;
    }
    return Json();
  }

  Step open(Json container) {
    if (skipped_ > 0 || open_.size() >= static_cast<size_t>(MAX_REQUEST_DEPTH)) {
      if (skipped_ == 0) add(Json());
      ++skipped_;
      return {};
    }
    open_.push_back(Open{std::move(container), {}});
    return {};
  }

  void add(Json value) {
    if (open_.empty()) {
      done_ = std::move(value);
    } else if (Json& parent = open_.back().json; parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent[std::string(open_.back().key)] = std::move(value);
    }
  }

  std::vector<Open> open_;
  size_t skipped_ = 0;  // containers open past the depth, the outermost included
  Json done_;
};

template <class V>
Json value_json(const V& value) {
  JsonBuilder<V> builder;
  (void)kestrix::schema::document::walk_value(value, builder);  // never fails
  return builder.take();
}

}  // namespace

Json owned_value_to_json(const OwnedValue& value) { return value_json(value); }

Json doc_to_json(const kestrix::schema::Schema& schema, const CompactDoc& document) {
  Json out = Json::object();
  for (const auto& [field, value] : document.entries()) {
    if (field.field_id() >= schema.num_fields()) continue;
    out[schema.get_field_name(field)] = value_json(value);
  }
  return out;
}

}  // namespace velk_indexer::testutil
