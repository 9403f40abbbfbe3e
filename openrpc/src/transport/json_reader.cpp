// The document is built by a SAX handler so that duplicate member names can be
// seen (nlohmann's own reader silently keeps the last one). Each open
// container knows its path ("/error", "/1"), and a duplicate is recorded
// against the path of the object it occurs in.
#include "openrpc/json_reader.h"

#include <limits>
#include <utility>

namespace openrpc {
namespace {

using nlohmann::json;

// The path of an object's member: "/" and the name, with "~" and "/" escaped
// so that distinct names give distinct paths.
std::string member_path(const std::string& object_path, const std::string& key) {
  std::string out = object_path + "/";
  for (char c : key) {
    // "~" must be escaped as well as "/": the member "a/b" of the root gives "/a~1b", and a member
    // really named "a~1b" gives "/a~01b". Left alone, its "~" would make the two paths equal.
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The parser calls these methods in document order and stops at the first one that returns false.
// Scalars go through put(), containers through open() and close(), and both ways of adding a value
// use place(). JsonDocument::parse takes the three public fields when the parser is done.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  json root;
  std::map<std::string, std::vector<std::string>> duplicates;
  // Empty unless parse_error() or open() stopped the parse.
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    // The name arrives before its value, so a member already present means a repeat. The first
    // occurrence adds nothing: "b" three times records "b" twice. This has to come before the move
    // below, which empties k.
    if (top.node->contains(k)) duplicates[top.path].push_back(k);
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // An open container. The pointer into the tree stays valid because values are added only to the
  // innermost open container: an array can move its elements when it grows, but by then none of
  // them is open.
  struct Frame {
    json* node;
    std::string path;
    // The index counts an array's elements for their paths; the key below holds an object's latest
    // member name until its value arrives.
    std::size_t next_index = 0;
    std::string key;
  };

  // Places a value where the parser stands; returns it and its path.
  std::pair<json*, std::string> place(json v) {
    // With no container open the value is the whole document, whose path is empty.
    if (stack_.empty()) {
      root = std::move(v);
      return {&root, ""};
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      std::string path = top.path + "/" + std::to_string(top.next_index++);
      top.node->push_back(std::move(v));
      return {&top.node->back(), std::move(path)};
    }
    // A repeated name finds its existing slot and overwrites it, so {"b":1,"b":2} leaves 2; key()
    // has already noted the repeat.
    json& slot = (*top.node)[top.key];
    slot = std::move(v);
    return {&slot, member_path(top.path, top.key)};
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    // Checked before the container is added: with 512 allowed, the 512th sees 511 open and passes,
    // and the 513th is refused. Returning false ends the parse without a call to parse_error(), so
    // this text is the one reported.
    if (stack_.size() >= MAX_JSON_DEPTH) {
      error = "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    // The container goes into its parent first, while the parent's frame is still on top, and then
    // gets a frame of its own.
    auto [node, path] = place(std::move(container));
    stack_.push_back(Frame{node, std::move(path), 0, {}});
    return true;
  }
  bool close() {
    // The container has been in its parent since open(), so only its frame has to go.
    stack_.pop_back();
    return true;
  }
  std::vector<Frame> stack_;
};

const char* type_name(const json& v) {
  // The library calls all numbers "number", so these two kinds are named here. Its
  // is_number_integer() is also true for unsigned values, hence the second test below; a
  // non-negative integer falls through to "number".
  if (v.is_number_float()) return "floating-point number";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "negative integer";
  return v.type_name();
}

// For 1.5 in an i64 field named logid this gives "invalid type: floating-point number, expected
// i64 for field `logid`".
std::string invalid_type(const json& v, std::string_view field, std::string_view expected) {
  return "invalid type: " + std::string(type_name(v)) + ", expected " + std::string(expected) +
         " for field `" + std::string(field) + "`";
}

}  // namespace

kx::Result<JsonDocument, std::string> JsonDocument::parse(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    // The last argument makes the parser refuse text after the document, so `{} x` is an error.
    ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    // Syntax errors come through parse_error() with ok false; a library exception that escapes the
    // parser becomes an ordinary error here.
    return kx::Err(std::string(e.what()));
  }
  if (!ok) return kx::Err(builder.error.empty() ? std::string("unreadable JSON") : builder.error);
  auto data = std::make_shared<Data>();
  data->value = std::move(builder.root);
  data->duplicates = std::move(builder.duplicates);
  return JsonDocument(std::move(data));
}

// The empty path is the one the builder gave the top-level value, so duplicates() finds the root's
// repeats.
JsonView JsonDocument::root() const { return JsonView(data_, &data_->value, ""); }

// Gives the repeated names in document order, one entry per repeat, or an empty span. The span
// points into the document's own map and must not outlive it.
std::span<const std::string> JsonView::duplicates() const {
  auto it = doc_->duplicates.find(path_);
  if (it == doc_->duplicates.end()) return {};
  return it->second;
}

// Throws when the name is absent, so check first, as read_record does. The path must be built by
// the same function as in the builder, or duplicates() would look under the wrong key.
JsonView JsonView::member(const std::string& key) const {
  return JsonView(doc_, &value_->at(key), member_path(path_, key));
}

JsonView JsonView::element(std::size_t index) const {
  return JsonView(doc_, &value_->at(index), path_ + "/" + std::to_string(index));
}

// Reads a record written as an object or as an array of its fields in order. The result has one
// slot per entry of `fields`, in that order, so callers pick members by position.
kx::Result<std::vector<std::optional<JsonView>>, std::string> read_record(
    const JsonView& view, std::span<const std::string_view> fields, std::string_view record) {
  const json& value = view.value();
  std::vector<std::optional<JsonView>> members(fields.size());
  if (value.is_object()) {
    // Repeats of names the record does not know are ignored with the names.
    for (const std::string& name : view.duplicates()) {
      // The earliest repeat of a known name decides the error: with x, x, id, id and only id
      // known, x is passed over and id reported.
      for (std::string_view field : fields) {
        if (field == name) return kx::Err("duplicate field `" + name + "`");
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string key(fields[i]);
      // An absent member leaves its slot empty, while a null one gives a view of null; callers
      // decide whether the two differ.
      if (value.contains(key)) members[i] = view.member(key);
    }
    return members;
  }
  if (value.is_array()) {
    // Position stands for the name here, so nothing may be left out: three elements for a record
    // of four fields is an error, even if the fourth is optional.
    if (value.size() != fields.size()) {
      return kx::Err("invalid length " + std::to_string(value.size()) + ", expected " +
                     std::string(record) + " with " + std::to_string(fields.size()) +
                     (fields.size() == 1 ? " element" : " elements"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) members[i] = view.element(i);
    return members;
  }
  return kx::Err("invalid type: " + std::string(type_name(value)) + ", expected " +
                 std::string(record));
}

kx::Result<std::uint64_t, std::string> read_u64(const json& value, std::string_view field) {
  // The parser stores an integer without a minus sign as unsigned if it fits 64 bits, and as
  // floating point if it does not. This one test therefore refuses -1, 1.5 and 2^64 alike.
  if (!value.is_number_unsigned()) return kx::Err(invalid_type(value, field, "u64"));
  return value.get<std::uint64_t>();
}

kx::Result<std::int64_t, std::string> read_i64(const json& value, std::string_view field) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Non-negative integers arrive unsigned and could wrap to negative in the cast:
    // 9223372036854775807 passes, 9223372036854775808 is refused.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kx::Err("invalid value: integer `" + std::to_string(v) +
                     "`, expected i64 for field `" + std::string(field) + "`");
    }
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) return kx::Err(invalid_type(value, field, "i64"));
  return value.get<std::int64_t>();
}

kx::Result<std::string, std::string> read_string(const json& value, std::string_view field) {
  if (!value.is_string()) return kx::Err(invalid_type(value, field, "a string"));
  return value.get<std::string>();
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

}  // namespace openrpc
