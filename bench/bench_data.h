// English Wikipedia text for the benchmarks, extracted once from
// ../shared/data into a cache folder ($KX_BENCH_DATA or /tmp/kx-bench-data)
// and reused by later runs. Not thread-safe; call from the benchmark's setup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Up to max_bytes of article text (the <doc> lines left out), one paragraph a line.
const std::string& wiki_text(size_t max_bytes = 64u << 20);

// One paragraph of an article with the article's title.
struct TitledPassage {
  std::string title;
  std::string text;
};

// Up to max_bytes of paragraph text (titles not counted), in article order;
// the title lines are not passages here.
const std::vector<TitledPassage>& wiki_titled_passages(size_t max_bytes = 32u << 20);

// The distinct words (runs of ASCII letters and digits, lower-cased) of
// wiki_text(), sorted in byte order.
const std::vector<std::string>& wiki_distinct_words();

// The text of wiki_text(max_bytes), lower-cased, as words (runs of ASCII
// letters and digits) per paragraph, the documents of the postings
// benchmarks; the words are views into text.
struct WikiWords {
  std::string text;
  std::vector<std::vector<std::string_view>> docs;
  size_t num_tokens = 0;
};
const WikiWords& wiki_words(size_t max_bytes = 32u << 20);

// A paragraph of an article (one text line between <doc> and </doc>) and the
// id of its article, in file order.
struct WikiPassage {
  uint64_t article_id = 0;
  std::string text;
};

// Up to max_passages passages of the extracted articles, in document order.
const std::vector<WikiPassage>& wiki_passages(size_t max_passages = 1u << 20);

}  // namespace bench
