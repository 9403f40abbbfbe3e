// Resolution of the analyzer names that a schema carries, done when a
// segment writer is created (never when a schema is built or read): one
// indexing analyzer per field and one fast-field analyzer per text or JSON
// object field whose fast option names one. Each call copies the analyzers
// out of the registries; the copies belong to the caller.
#pragma once

#include <optional>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/schema/schema.h"
#include "kestrix/tokenizer/tokenizer.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kx/result.h"

namespace kestrix::schema {

// By field number: the analyzer named by the indexing options of text and
// JSON object fields that have them, "default" for every other field. An
// unknown name fails with SchemaError "Error getting tokenizer for field: "
// and the field's name.
[[nodiscard]] kx::Result<std::vector<tokenizer::TextAnalyzer>, KestrixError> indexing_analyzers(
    const Schema& schema, const tokenizer::TokenizerManager& tokenizers);

// By field number: the analyzer named by EnabledWithTokenizer of text and
// JSON object fields, none for every other field. An unknown name fails with
// InvalidArgument "Tokenizer \"<name>\" not found".
[[nodiscard]] kx::Result<std::vector<std::optional<tokenizer::TextAnalyzer>>, KestrixError>
fast_field_analyzers(const Schema& schema, const tokenizer::TokenizerManager& fast_tokenizers);

}  // namespace kestrix::schema
