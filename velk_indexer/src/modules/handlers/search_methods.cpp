#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "doc_methods_impl.h"
#include "kestrix/collector/count.h"
#include "kestrix/collector/counted_top_docs.h"
#include "kestrix/collector/top_docs.h"
#include "params_impl.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/query/query_translation.h"

namespace velk_indexer {

kx::Result<void, std::string> check_hit_window(uint64_t limit, uint64_t offset) {
  if (limit == 0) return kx::Err(std::string("params.limit: must be at least 1, found 0"));
  if (limit > MAX_HITS_WINDOW || offset > MAX_HITS_WINDOW - limit) {
    return kx::Err(fmt::format("params.limit + params.offset: must be at most {}, found {} + {}",
                               MAX_HITS_WINDOW, limit, offset));
  }
  return {};
}

AppResult<uint64_t> search_hits_text(std::string& out, const kestrix::core::Searcher& searcher,
                                     const kestrix::query::Query& query, uint64_t limit,
                                     uint64_t offset) {
  // One search counts and collects: the weight is built once for both.
  KX_TRY(const kestrix::collector::TopDocs top, kestrix::collector::TopDocs::with_limit(limit));
  KX_TRY(const kestrix::collector::CountedTopDocs::Fruit found,
         searcher.search(query, kestrix::collector::CountedTopDocs(top.with_offset(offset))));
  const uint64_t total = found.count;
  const kestrix::collector::TopDocs::Fruit& best = found.hits;
  // The documents' stored bytes first, so that the text gets its room at once.
  std::vector<kestrix::core::StoredDocBytes> docs;
  docs.reserve(best.size());
  size_t stored_bytes = 0;
  for (const auto& hit : best) {
    KX_TRY(kestrix::core::StoredDocBytes doc, searcher.doc_bytes(hit.second));
    stored_bytes += doc.bytes.len();
    docs.push_back(std::move(doc));
  }
  // Room for the stored bytes, an eighth more for escapes, and the names
  // and punctuation around them.
  out.reserve(out.size() + stored_bytes + stored_bytes / 8 + 128 * (docs.size() + 1));
  // The members of each hit in their written order: "doc" before "score".
  StoredDocJsonWriter writer(searcher.schema());
  out += "\"hits\":[";
  for (size_t i = 0; i < docs.size(); ++i) {
    out += i == 0 ? "{\"doc\":" : ",{\"doc\":";
    KX_TRY(writer.append(out, docs[i].bytes.as_span(), docs[i].store_version));
    out += ",\"score\":";
    append_json_number(out, static_cast<double>(best[i].first));
    out += '}';
  }
  out += ']';
  return total;
}

AppResult<uint64_t> count_hits(const kestrix::core::Searcher& searcher,
                               const kestrix::query::Query& query) {
  KX_TRY(const uint64_t count, searcher.search(query, kestrix::collector::Count()));
  return count;
}

// search.query and search.count run where the request runs (the thread of
// the connection's loop, or a helper of that loop) against the searcher
// current when they begin; they take no writer lock.

// The result {"hits":[...],"took_ms":T,"total_hits":N}, its members in the
// byte order of their names as the JSON writer orders them; took_ms counts
// the whole method, the writing of the hits included.
RpcHandler::TextMethodResult RpcHandler::handle_search_query(Json params, std::string& out) const {
  const auto start = std::chrono::steady_clock::now();
  KX_CO_TRY(const SearchQueryParams read, SearchQueryParams::from_json(params), invalid_params);
  KX_CO_TRY(, check_hit_window(read.limit, read.offset), invalid_params);
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  KX_CO_TRY(const std::unique_ptr<kestrix::query::Query> query,
            read.query.to_kestrix_query(handle->schema()));
  out += '{';
  const IndexHandle::HeldSearcher searcher = handle->hold_searcher();
  KX_CO_TRY(const uint64_t total,
            search_hits_text(out, *searcher, *query, read.limit, read.offset));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out += ",\"took_ms\":";
  append_json_number(out,
                     static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  out += ",\"total_hits\":";
  append_json_number(out, total);
  out += '}';
  co_return kx::Result<void, RpcError>();
}

RpcHandler::MethodResult RpcHandler::handle_search_count(Json params) const {
  KX_CO_TRY(const SearchCountParams read, SearchCountParams::from_json(params), invalid_params);
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  KX_CO_TRY(const std::unique_ptr<kestrix::query::Query> query,
            read.query.to_kestrix_query(handle->schema()));
  const IndexHandle::HeldSearcher searcher = handle->hold_searcher();
  KX_CO_TRY(const uint64_t count, count_hits(*searcher, *query));
  Json result = Json::object();
  result["count"] = count;
  co_return result;
}

}  // namespace velk_indexer
