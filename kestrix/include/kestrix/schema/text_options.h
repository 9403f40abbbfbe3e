// Options of text fields: whether and how the text is indexed (analyzer name,
// record option, field norms), stored, and written to the fast fields. Plain
// records set directly by whoever builds a schema; analyzer names are only
// names here and are resolved when a segment writer is created.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrix/schema/index_record_option.h"

namespace kestrix::schema {

// The name of an analyzer in a tokenizer registry.
class TokenizerName {
 public:
  TokenizerName() : name_("default") {}
  explicit TokenizerName(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // TokenizerName("default").
  std::string debug() const;

  bool operator==(const TokenizerName&) const = default;

 private:
  std::string name_;
};

// How a text (or JSON object) field is indexed. Default: record Basic, field
// norms on, analyzer "default". The setters take and return the options by
// value so that calls chain.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
  TokenizerName tokenizer{};

  TextFieldIndexing set_tokenizer(std::string_view name) && {
    tokenizer = TokenizerName(std::string(name));
    return std::move(*this);
  }
  TextFieldIndexing set_record(IndexRecordOption option) && {
    record = option;
    return std::move(*this);
  }
  TextFieldIndexing set_fieldnorms(bool enabled) && {
    fieldnorms = enabled;
    return std::move(*this);
  }
  TextFieldIndexing set_tokenizer(std::string_view name) const& {
    return TextFieldIndexing(*this).set_tokenizer(name);
  }
  TextFieldIndexing set_record(IndexRecordOption option) const& {
    return TextFieldIndexing(*this).set_record(option);
  }
  TextFieldIndexing set_fieldnorms(bool enabled) const& {
    return TextFieldIndexing(*this).set_fieldnorms(enabled);
  }

  // TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: TokenizerName("default") }
  std::string debug() const;

  bool operator==(const TextFieldIndexing&) const = default;
};

// The fast-field option of text and JSON object fields: off, the text as
// given, or the text after the named analyzer.
class FastFieldTextOptions {
 public:
  struct IsEnabled {
    bool enabled = false;
    bool operator==(const IsEnabled&) const = default;
  };
  struct EnabledWithTokenizer {
    TokenizerName with_tokenizer;
    bool operator==(const EnabledWithTokenizer&) const = default;
  };

  FastFieldTextOptions() : kind_(IsEnabled{false}) {}
  FastFieldTextOptions(IsEnabled v) : kind_(v) {}                        // NOLINT
  FastFieldTextOptions(EnabledWithTokenizer v) : kind_(std::move(v)) {}  // NOLINT
  static FastFieldTextOptions enabled(bool on) { return IsEnabled{on}; }
  static FastFieldTextOptions with_tokenizer(std::string name) {
    return EnabledWithTokenizer{TokenizerName(std::move(name))};
  }

  const std::variant<IsEnabled, EnabledWithTokenizer>& kind() const { return kind_; }
  // Whether the field has a fast field at all.
  bool is_enabled() const;
  // The fast-field analyzer's name; none for IsEnabled.
  std::optional<std::string_view> tokenizer_name() const;

  // IsEnabled(true), EnabledWithTokenizer { with_tokenizer: TokenizerName("raw") }
  std::string debug() const;

  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  std::variant<IsEnabled, EnabledWithTokenizer> kind_;
};

// Default: not indexed, not stored, not fast, coerce off.
struct TextOptions {
  std::optional<TextFieldIndexing> indexing = std::nullopt;
  bool stored = false;
  FastFieldTextOptions fast{};
  bool coerce = false;  // carried and persisted; nothing reads it

  std::string debug() const;

  bool operator==(const TextOptions&) const = default;
};

}  // namespace kestrix::schema
