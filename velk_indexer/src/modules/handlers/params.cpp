/*
 * Turns a request's params value into the typed record of one method, or into an error that names
 * the member at fault. Each from_json gives Record::read a table of members and then fetches them
 * by index, so the table's order fixes both the places in array params and the indexes used after
 * it. The first failure ends the read through KX_TRY. NameParams and CreateParams accept any
 * string as name; check_database_name is a separate step for the caller.
 */
#include <array>

#include "params_impl.h"
#include "velk_indexer/rpc/record.h"

namespace velk_indexer {

namespace {

constexpr std::string_view WHAT = "params";

JsonError query_error(const QueryReadError& error) {
  return JsonError(std::string(WHAT) + ".query: " + error.to_string());
}

}  // namespace

JsonResult<CreateParams> CreateParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 2> MEMBERS = {{{"name", true}, {"schema", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  CreateParams out;
  KX_TRY(out.name, record.string(0));
  // The pointer is dereferenced unchecked because schema is marked required, so a missing one has
  // already failed in Record::read.
  KX_TRY(out.schema, SchemaDefinition::from_json(*record.get(1), record.path(1)));
  return out;
}

JsonResult<NameParams> NameParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 1> MEMBERS = {{{"name", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  NameParams out;
  KX_TRY(out.name, record.string(0));
  return out;
}

JsonResult<DocAddParams> DocAddParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 1> MEMBERS = {{{"document", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  return DocAddParams{record.take(0)};
}

JsonResult<DocAddBatchParams> DocAddBatchParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 1> MEMBERS = {{{"documents", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  // Checked before the take, so that documents is an array in every record returned; an empty one
  // passes.
  if (!record.get(0)->is_array()) return kx::Err(record.wrong_type(0, "an array"));
  return DocAddBatchParams{record.take(0)};
}

JsonResult<DocDeleteParams> DocDeleteParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 2> MEMBERS = {{{"field", true}, {"value", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  DocDeleteParams out;
  KX_TRY(out.field, record.string(0));
  out.value = record.take(1);
  return out;
}

JsonResult<SearchQueryParams> SearchQueryParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 3> MEMBERS = {
      {{"query", true}, {"limit", false}, {"offset", false}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  // Only the type is checked here: a limit of 0 reads fine, and check_hit_window refuses it later.
  KX_TRY(uint64_t limit, record.u64(1, DEFAULT_LIMIT));
  KX_TRY(uint64_t offset, record.u64(2, 0));
  KX_TRY(QueryDefinition query, QueryDefinition::from_json(*record.get(0)), query_error);
  return SearchQueryParams{std::move(query), limit, offset};
}

JsonResult<SearchCountParams> SearchCountParams::from_json(Json& params) {
  static constexpr std::array<MemberSpec, 1> MEMBERS = {{{"query", true}}};
  KX_TRY(Record record, Record::read(params, WHAT, MEMBERS));
  KX_TRY(QueryDefinition query, QueryDefinition::from_json(*record.get(0)), query_error);
  return SearchCountParams{std::move(query)};
}

kx::Result<void, std::string> check_database_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; without it the view would end at "/".
  // Dots are refused only as whole names, so "..." passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return kx::Err(
        std::string("database name must be one path component: not empty, not \".\" or \"..\", "
                    "without \"/\" or NUL"));
  }
  return {};
}

RpcError invalid_params(std::string_view message) {
  return RpcError(INVALID_PARAMS, std::string("Invalid params: ").append(message));
}

RpcError invalid_params(const JsonError& error) { return invalid_params(error.message()); }

}  // namespace velk_indexer
