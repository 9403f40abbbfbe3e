/*
 * Turns the passage archives into a cached corpus of one document a line, and that corpus into
 * cached indexes. wiki_corpus_path makes and counts the corpus; build_wiki_index streams it
 * through for_each_line, parse_wiki_line and wiki_document into a writer, commits once and
 * measures the result. cached_index runs such a build in a temporary folder inside the cache and
 * hands it to adopt_index, which renames it into place, so a cached index appears under its final
 * name only when finished. Most setup failures end the program through fail.
 */
#include "wiki_corpus.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/text_options.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::ReferenceValueLeaf;

// std::exit does not unwind the stack: locals of the callers are not destroyed, and a temporary
// folder made before the failure stays on disk.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Single-quoted for the shell; the paths are ours, but a quote in one must
// not end the word.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted word, adds an escaped quote and opens a new word, which the shell joins:
      // it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run(const std::string& command) {
  // Any status but zero counts as failure, which covers a failing command as well as a shell that
  // could not be started.
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a folder under " + parent.string());
  return pattern;
}

size_t count_lines(const fs::path& path) {
  size_t lines = 0;
  if (!for_each_line(path, [&](std::string_view) { ++lines; })) {
    fail("cannot read " + path.string());
  }
  return lines;
}

// The JSON-line reader: a cursor over one line.
class LineParser {
 public:
  // Keeps a view only: the characters of the line must outlive the parser.
  explicit LineParser(std::string_view line) : line_(line) {}

  // Members go into the record as they are read, so after an error it may hold a mix of this line
  // and the one before. When a member occurs twice, the later value wins.
  kx::Result<void, std::string> parse(WikiRecord& record) {
    bool has_id = false;
    bool has_title = false;
    bool has_body = false;
    skip_space();
    if (!take('{')) return error("expected '{'");
    skip_space();
    if (take('}')) return error("missing members");
    std::string key;
    std::string skipped;
    while (true) {
      skip_space();
      KX_TRY(read_string(key));
      skip_space();
      if (!take(':')) return error("expected ':'");
      skip_space();
      if (key == "title") {
        KX_TRY(read_string(record.title));
        has_title = true;
      } else if (key == "body") {
        KX_TRY(read_string(record.body));
        has_body = true;
      } else if (key == "id") {
        KX_TRY(record.id, read_u64());
        has_id = true;
      } else if (peek() == '"') {
        KX_TRY(read_string(skipped));
      } else {
        // A skipped member still has to be read to move the cursor past it. Anything that starts
        // with neither a quote nor a digit, such as true, null, an array or a negative number,
        // fails here and the line is refused.
        KX_TRY(uint64_t ignored, read_u64());
        (void)ignored;
      }
      skip_space();
      if (take('}')) break;
      // After a comma the loop goes back to reading a key, so a comma right before the closing
      // brace is an error.
      if (!take(',')) return error("expected ',' or '}'");
    }
    skip_space();
    if (pos_ != line_.size()) return error("text after the object");
    if (!has_id || !has_title || !has_body) return error("missing id, title or body");
    return {};
  }

 private:
  // The offset counts from zero and is where the cursor stands, which is just after the offending
  // character when that was already consumed.
  kx::ErrValue<std::string> error(const std::string& what) const {
    return kx::Err(what + " at byte " + std::to_string(pos_));
  }

  char peek() const { return pos_ < line_.size() ? line_[pos_] : '\0'; }
  bool take(char c) {
    // peek() gives '\0' at the end of the line as well as for a real zero byte, so the position is
    // compared too before the cursor moves.
    if (peek() != c || pos_ >= line_.size()) return false;
    ++pos_;
    return true;
  }
  // Taking '\r' as space lets lines that end in "\r\n" parse, since only the '\n' is cut off
  // before.
  void skip_space() {
    while (pos_ < line_.size() &&
           (line_[pos_] == ' ' || line_[pos_] == '\t' || line_[pos_] == '\r')) {
      ++pos_;
    }
  }

  kx::Result<uint64_t, std::string> read_u64() {
    const size_t start = pos_;
    uint64_t value = 0;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') {
      const auto digit = static_cast<uint64_t>(line_[pos_] - '0');
      // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
      // gives exactly UINT64_MAX and passes; for digit 6 the limit drops to 1844674407370955160
      // and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return error("number too large");
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return error("expected a string or an unsigned integer");
    // As in JSON, "0" alone is fine but "07" is not.
    if (pos_ - start > 1 && line_[start] == '0') return error("number with a leading zero");
    return value;
  }

  kx::Result<uint32_t, std::string> read_hex4() {
    // pos_ never passes the end of the line, so this subtraction cannot wrap. The check covers all
    // four reads below.
    if (line_.size() - pos_ < 4) return error("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return error("bad \\u escape");
      }
    }
    return value;
  }

  // Writes one to four bytes by the size of cp: 0xE9 becomes 0xC3 0xA9. The caller has already
  // replaced surrogates, and a joined pair reaches at most 0x10FFFF, so four bytes are enough.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A JSON string into out (replaced). Lone surrogates become U+FFFD.
  kx::Result<void, std::string> read_string(std::string& out) {
    out.clear();
    if (!take('"')) return error("expected a string");
    while (true) {
      // Ordinary characters are copied as one run up to the next quote, backslash or control
      // character. The cast to unsigned char matters where char is signed: bytes from 0x80 up
      // would otherwise be negative and look like control characters.
      const size_t start = pos_;
      while (pos_ < line_.size() && line_[pos_] != '"' && line_[pos_] != '\\' &&
             static_cast<unsigned char>(line_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(line_.data() + start, pos_ - start);
      if (pos_ >= line_.size()) return error("unterminated string");
      const char c = line_[pos_++];
      if (c == '"') return {};
      if (c != '\\') return error("control character in a string");
      if (pos_ >= line_.size()) return error("unterminated escape");
      const char e = line_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          KX_TRY(uint32_t cp, read_hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && line_.substr(pos_, 2) == "\\u") {
            const size_t at = pos_;
            pos_ += 2;
            KX_TRY(const uint32_t low, read_hex4());
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = at;  // not a pair: the next escape stands alone
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("bad escape");
      }
    }
  }

  std::string_view line_;
  size_t pos_ = 0;
};

}  // namespace

fs::path bench_cache_dir() {
  const char* env = std::getenv("KX_BENCH_DATA");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/kx-bench-data");
}

// Reads blocks into one buffer, hands out views of the complete lines in it and carries an
// unfinished line over to the next read. The callback cannot stop the reading, and lines already
// passed on before a read error are not taken back.
bool for_each_line(const fs::path& path, const std::function<void(std::string_view)>& line_fn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t BLOCK = 4u << 20;
  std::vector<char> buffer(BLOCK);
  size_t filled = 0;  // bytes of buffer holding unread data
  bool ok = true;
  while (true) {
    // Without room the read would ask for zero bytes, return 0 and be taken for the end of the
    // file.
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than a block
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      ok = false;
      break;
    }
    const bool at_end = n == 0;
    filled += static_cast<size_t>(n);
    size_t start = 0;
    while (start < filled) {
      const void* newline = std::memchr(buffer.data() + start, '\n', filled - start);
      if (newline == nullptr) break;
      const auto end = static_cast<size_t>(static_cast<const char*>(newline) - buffer.data());
      line_fn(std::string_view(buffer.data() + start, end - start));
      start = end + 1;
    }
    if (at_end) {
      // Text after the last newline is a line of its own, but a final newline adds no empty one:
      // "a\nb" and "a\nb\n" both give two lines.
      if (start < filled) line_fn(std::string_view(buffer.data() + start, filled - start));
      break;
    }
    std::copy(buffer.begin() + static_cast<ptrdiff_t>(start),
              buffer.begin() + static_cast<ptrdiff_t>(filled), buffer.begin());
    // Only the carried bytes remain: with filled 100 and start 90, the last 10 now lie at the
    // front and the next read appends after them.
    filled -= start;
  }
  ::close(fd);
  return ok;
}

fs::path wiki_corpus_path() {
  const fs::path dir = bench_cache_dir();
  const fs::path corpus = dir / "wiki.jsonl";
  // Counted once per program: a second count would read the whole corpus
  // again before every build.
  static fs::path checked;
  // Compares the path instead of a flag, so a cache folder changed while the program runs is
  // checked anew.
  if (corpus == checked) return corpus;
  if (!fs::exists(corpus)) {
    fs::create_directories(dir);
    const fs::path data = fs::path(KX_SOURCE_DIR) / ".." / "shared" / "data";
    const fs::path tool = fs::path(KX_SOURCE_DIR) / ".." / "shared" / "tools" / "wiki_to_jsonl.py";
    // Made inside the cache folder so that the rename below stays within one file system.
    const fs::path extract = make_temp_dir(dir, "wiki-extract-");
    std::fprintf(stderr, "building %s\n", corpus.c_str());
    for (const char* part : {"AA", "AB", "AC", "AD"}) {
      const fs::path archive = data / (std::string("enwiki2015-wikiextractor-") + part + ".tar.xz");
      run("tar -xJf " + shell_quote(archive.string()) + " -C " + shell_quote(extract.string()));
    }
    // Written under a name of its own and renamed, so that a run at the same
    // time never reads half a corpus.
    const fs::path partial = extract / "wiki.jsonl";
    run("python3 " + shell_quote(tool.string()) + " --in " +
        shell_quote((extract / "text").string()) + " --out " + shell_quote(partial.string()) +
        " >/dev/null");
    fs::rename(partial, corpus);
    // Only after the rename, because the partial corpus lies inside this folder.
    fs::remove_all(extract);
  }
  const size_t lines = count_lines(corpus);
  if (lines != WIKI_CORPUS_DOCS) {
    fail(corpus.string() + " has " + std::to_string(lines) + " lines, not " +
         std::to_string(WIKI_CORPUS_DOCS) + "; remove it to build it again");
  }
  // Set only once the count has matched.
  checked = corpus;
  return corpus;
}

WikiSchema wiki_schema() {
  using kestrix::schema::IndexRecordOption;
  using kestrix::schema::TextFieldIndexing;
  using kestrix::schema::TextOptions;
  kestrix::schema::SchemaBuilder builder;
  TextOptions title_options;
  title_options.indexing = TextFieldIndexing()
                               .set_record(IndexRecordOption::WithFreqsAndPositions)
                               .set_tokenizer("en_stem");
  // Copied before stored is set, so the body is indexed like the title but only the body can be
  // read back from the store.
  TextOptions body_options = title_options;
  body_options.stored = true;
  const kestrix::schema::Field title = *builder.add_text_field("title", title_options);
  const kestrix::schema::Field body = *builder.add_text_field("body", body_options);
  const kestrix::schema::Field id = *builder.add_u64_field("id", {.fast = true, .stored = true});
  return {std::move(builder).build(), title, body, id};
}

kx::Result<void, std::string> parse_wiki_line(std::string_view line, WikiRecord& record) {
  return LineParser(line).parse(record);
}

CompactDoc wiki_document(const WikiSchema& schema, const WikiRecord& record) {
  CompactDoc doc = CompactDoc::with_capacity();
  // Three fields of a small schema and texts far below 4 GiB: nothing to refuse.
  (void)doc.push_field_leaf(schema.title, ReferenceValueLeaf::str(record.title));
  (void)doc.push_field_leaf(schema.body, ReferenceValueLeaf::str(record.body));
  (void)doc.push_field_leaf(schema.id, ReferenceValueLeaf::u64(record.id));
  return doc;
}

// Opens the index again from its folder, so the figures describe what was committed and not the
// state of a writer.
std::pair<uint64_t, size_t> committed_index_size(const fs::path& folder) {
  auto index = kestrix::index::Index::open_existing(folder);
  if (index.is_err()) fail("cannot open the index in " + folder.string());
  auto metas = index.value().searchable_segment_metas();
  if (metas.is_err()) fail("cannot read the segments of " + folder.string());
  uint64_t bytes = fs::file_size(folder / "meta.json");
  for (const kestrix::index::SegmentMeta& meta : metas.value()) {
    for (const fs::path& name : meta.file_names()) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(folder / name, ec);
      // On an error file_size returns the largest uintmax_t, which must not enter the sum.
      if (!ec) bytes += size;  // the temporary store is named but not kept
    }
  }
  return {bytes, metas.value().size()};
}

WikiIndexStats build_wiki_index(const fs::path& folder, const WikiWriterConfig& config) {
  // Fetched before the clock starts: extracting, converting and counting the corpus are not part
  // of the measured time.
  const fs::path corpus = wiki_corpus_path();
  const WikiSchema schema = wiki_schema();
  auto created = kestrix::index::IndexBuilder().with_schema(schema.schema).create_index(folder);
  if (created.is_err()) fail("cannot create an index in " + folder.string());
  WikiIndexStats stats;
  {
    const auto start = std::chrono::steady_clock::now();
    std::optional<kestrix::indexer::IndexWriter> writer;
    // The two ways read different settings: this one uses memory_budget alone, the other
    // num_threads and per_thread_budget.
    if (config.service_writer) {
      auto made = created.value().writer(config.memory_budget);
      if (made.is_err()) fail("cannot make the index writer");
      writer.emplace(std::move(made).value());
    } else {
      kestrix::indexer::IndexWriterOptions options;
      options.num_threads = config.num_threads;
      options.per_thread_budget = config.per_thread_budget;
      auto made = kestrix::indexer::IndexWriter::create_with_options(created.value(), options);
      if (made.is_err()) fail("cannot make the index writer");
      writer.emplace(std::move(made).value());
    }
    WikiRecord record;
    std::string bad;
    const bool read = for_each_line(corpus, [&](std::string_view line) {
      // Adds back the newline that for_each_line cuts off.
      stats.input_bytes += line.size() + 1;
      // The reading cannot be stopped from here, so later lines are passed over and the first
      // error is kept.
      if (!bad.empty()) return;
      auto parsed = parse_wiki_line(line, record);
      if (parsed.is_err()) {
        // Each earlier line added one document, so num_docs + 1 is the number of this line.
        bad = "line " + std::to_string(stats.num_docs + 1) + ": " + parsed.error();
        return;
      }
      if (writer->add_document(wiki_document(schema, record)).is_err()) {
        bad = "the writer refused a document";
        return;
      }
      ++stats.num_docs;
    });
    if (!read) fail("cannot read " + corpus.string());
    if (!bad.empty()) fail(corpus.string() + ": " + bad);
    if (writer->commit().is_err()) fail("the commit failed");
    // Taken before the writer is dropped, so its shutdown is not timed; making the writer is.
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.reset();  // cancels the merges the commit may have started
  }
  // Measured after the writer is gone, so nothing it does can change the files during the count.
  std::tie(stats.index_bytes, stats.num_segments) = committed_index_size(folder);
  return stats;
}

namespace {

// The cached index "<cache>/NAME", built with the writer configuration
// (into a temporary folder renamed into place) when missing.
fs::path cached_index(const std::string& name, const WikiWriterConfig& config) {
  const fs::path path = bench_cache_dir() / name;
  // meta.json marks a usable index. An index found under this name is returned whatever config
  // says, so after a change to the configuration the old folder must be removed to get a new
  // build.
  if (fs::exists(path / "meta.json")) return path;
  fs::create_directories(bench_cache_dir());
  const fs::path building = make_temp_dir(bench_cache_dir(), name + "-building-");
  std::fprintf(stderr, "building %s\n", path.c_str());
  build_wiki_index(building, config);
  adopt_index(building, name);
  // Holds the index just built, or one that another program put there in the meantime.
  return path;
}

}  // namespace

fs::path engine_index_path() { return cached_index("wiki-index-8t", WikiWriterConfig{}); }

fs::path one_segment_index_path() {
  // One indexing thread whose budget holds the whole corpus: one segment.
  return cached_index("wiki-index-1seg",
                      WikiWriterConfig{.num_threads = 1, .per_thread_budget = 3'000'000'000});
}

void adopt_engine_index(const fs::path& built) { adopt_index(built, "wiki-index-8t"); }

void adopt_index(const fs::path& built, const std::string& name) {
  const fs::path path = bench_cache_dir() / name;
  std::error_code ec;
  if (!fs::exists(path / "meta.json")) {
    // A rename onto a folder that is not empty fails, so leftovers have to go first.
    fs::remove_all(path, ec);  // a folder left without its meta file
    fs::rename(built, path, ec);
    if (!ec) return;
  }
  // Reached when an index was already there or the rename failed, for example because another
  // program was faster. Callers must not use built after this function, whether it was moved or
  // removed.
  fs::remove_all(built, ec);
}

}  // namespace bench
