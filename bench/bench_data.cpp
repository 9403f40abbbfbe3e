/*
 * Reads paragraphs from the extracted Wikipedia files into function-local statics and hands out
 * const references to them. The file readers go through extracted_root(), which unpacks the
 * archive when its folder is missing, and take the files in sorted path order.
 * wiki_distinct_words() and wiki_words() work on the string kept by wiki_text() instead. The first
 * call that finds text fixes the content for the whole process, so a later call with another limit
 * gets the same data back.
 */
#include "bench_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace bench {
namespace {

namespace fs = std::filesystem;

fs::path cache_dir() {
  const char* env = std::getenv("KX_BENCH_DATA");
  return env != nullptr ? fs::path(env) : fs::path("/tmp/kx-bench-data");
}

// Extracts the first archive (about 100 MB of text) when it is not there yet.
fs::path extracted_root() {
  fs::path dir = cache_dir();
  fs::path root = dir / "text" / "AA";
  // The folder's presence is the only sign that the archive has been unpacked; delete it to force
  // a new extraction.
  if (!fs::exists(root)) {
    fs::create_directories(dir);
    fs::path archive =
        fs::path(KX_SOURCE_DIR) / ".." / "shared" / "data" / "enwiki2015-wikiextractor-AA.tar.xz";
    // The single quotes keep paths with spaces as one shell argument each.
    std::string cmd = "tar -xJf '" + archive.string() + "' -C '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot extract %s\n", archive.c_str());
      std::exit(1);
    }
  }
  return root;
}

}  // namespace

// The size is tested before a line is added, so the last paragraph may run past max_bytes: with a
// limit of 100 and 95 bytes held, a 20-byte line still goes in and leaves 116 with its newline.
const std::string& wiki_text(size_t max_bytes) {
  static std::string text;
  if (!text.empty()) return text;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(extracted_root())) files.push_back(entry.path());
  // Directory iteration has no specified order; sorting makes each run read the same text.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && text.size() < max_bytes) {
      // Only the tag lines and empty lines are dropped, so an article's title line stays in as a
      // paragraph.
      if (line.rfind("<doc", 0) == 0 || line.rfind("</doc", 0) == 0 || line.empty()) continue;
      text += line;
      text += '\n';
    }
    if (text.size() >= max_bytes) break;
  }
  return text;
}

const std::vector<TitledPassage>& wiki_titled_passages(size_t max_bytes) {
  static std::vector<TitledPassage> passages;
  if (!passages.empty()) return passages;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(extracted_root())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  size_t total = 0;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    std::string title;
    bool title_next = false;
    while (std::getline(in, line) && total < max_bytes) {
      if (line.rfind("<doc", 0) == 0) {
        title_next = true;
      } else if (title_next) {
        title = line;  // the line after <doc ...> is the title
        title_next = false;
      } else if (!line.empty() && line.rfind("</doc", 0) != 0) {
        // The size must be added before the line is moved from in the next statement.
        total += line.size();
        passages.push_back({title, std::move(line)});
      }
    }
    if (total >= max_bytes) break;
  }
  return passages;
}

const std::vector<std::string>& wiki_distinct_words() {
  static std::vector<std::string> words;
  if (!words.empty()) return words;
  std::set<std::string> set;
  const std::string& text = wiki_text();
  std::string word;
  for (char c : text) {
    // The casts keep bytes above 127 from reaching isalnum and tolower as negative values, which
    // is undefined behaviour.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      set.insert(word);
      word.clear();
    }
  }
  words.assign(set.begin(), set.end());
  return words;
}

const WikiWords& wiki_words(size_t max_bytes) {
  static const WikiWords words = [max_bytes] {
    WikiWords w;
    const std::string& raw = wiki_text(max_bytes);
    // The text gets its full size before any view into it is taken; growing it later could leave
    // the views dangling.
    w.text.resize(raw.size());
    std::transform(raw.begin(), raw.end(), w.text.begin(), [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    w.docs.emplace_back();
    // npos means that no word is open. For "ab c", start becomes 0, and the space at index 2
    // closes the view of length 2.
    size_t start = std::string::npos;
    for (size_t i = 0; i < w.text.size(); ++i) {
      const char ch = w.text[i];
      const bool word = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
      if (word && start == std::string::npos) start = i;
      if (!word && start != std::string::npos) {
        w.docs.back().push_back(std::string_view(w.text).substr(start, i - start));
        ++w.num_tokens;
        start = std::string::npos;
      }
      // Every line ends with a newline: a new paragraph starts after it.
      if (ch == '\n' && i + 1 < w.text.size()) w.docs.emplace_back();
    }
    return w;
  }();
  return words;
}

const std::vector<WikiPassage>& wiki_passages(size_t max_passages) {
  static std::vector<WikiPassage> passages;
  if (!passages.empty()) return passages;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(extracted_root())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  uint64_t article = 0;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && passages.size() < max_passages) {
      if (line.rfind("<doc id=\"", 0) == 0) {
        // The matched prefix is 9 characters long, so parsing starts at the first digit and stops
        // at the closing quote: id="12" gives 12.
        article = std::strtoull(line.c_str() + 9, nullptr, 10);
        continue;
      }
      if (line.rfind("</doc", 0) == 0 || line.empty()) continue;
      // The title line is kept as a passage here, unlike in wiki_titled_passages().
      passages.push_back({article, line});
    }
    if (passages.size() >= max_passages) break;
  }
  return passages;
}

}  // namespace bench
