// Test helpers of the regex module: random patterns in the syntax that this
// parser and PCRE2 read alike, random keys, and keys sampled from a syntax
// tree so that comparisons see matches as well as misses. Deterministic for
// a given generator.
#pragma once

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "kestrix_fst/regex/syntax/hir.h"
#include "kestrix_fst/regex/syntax/parser.h"

namespace kestrix_fst::regex::testutil {

// Characters of one to four bytes, including case variants that fold
// together (k K U+212A, s S U+017F, σ ς Σ, ß ẞ), digits of two scripts, white
// space, and three byte strings that are not UTF-8.
inline const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> pieces = {"a",      "b",      "c",
                                                  "k",      "K",      "s",
                                                  "S",      "z",      "0",
                                                  "7",      "_",      " ",
                                                  "\n",     "\t",     "-",
                                                  ".",      "é",      "É",
                                                  "α",      "Σ",      "σ",
                                                  "ς",      "ω",      "٣",
                                                  "\u212A", "ſ",      "ß",
                                                  "\u1E9E", "日",     "😀",
                                                  "\u00A0", "\u2003", "\xF4\x8F\xBF\xBF",
                                                  "\xFF",   "\xC3",   "\xED\xA0\x80"};
  return pieces;
}

inline std::string random_key(std::mt19937_64& rng, size_t max_len = 6) {
  const auto& pieces = alphabet();
  std::string key;
  const size_t len = rng() % (max_len + 1);
  for (size_t i = 0; i < len; ++i) key += pieces[rng() % pieces.size()];
  return key;
}

namespace detail {

inline std::string pick(std::mt19937_64& rng, const std::vector<std::string>& options) {
  return options[rng() % options.size()];
}

inline std::string random_atom(std::mt19937_64& rng, int depth, bool large);

inline std::string random_alternation(std::mt19937_64& rng, int depth, bool large) {
  std::string out;
  const size_t branches = 1 + rng() % 3;
  for (size_t b = 0; b < branches; ++b) {
    if (b > 0) out += '|';
    const size_t pieces = 1 + rng() % 3;
    for (size_t p = 0; p < pieces; ++p) {
      out += random_atom(rng, depth, large);
      switch (rng() % 10) {
        case 0: out += '*'; break;
        case 1: out += '+'; break;
        case 2: out += '?'; break;
        case 3: out += "{" + std::to_string(rng() % 3) + "}"; break;
        case 4: {
          const uint64_t m = rng() % 3;
          out += "{" + std::to_string(m) + "," + std::to_string(m + rng() % 3) + "}";
          break;
        }
        case 5: out += "{" + std::to_string(rng() % 3) + ",}"; break;
        default: break;
      }
    }
  }
  return out;
}

inline std::string random_atom(std::mt19937_64& rng, int depth, bool large) {
  const uint64_t kind = rng() % (depth > 0 ? 12 : 9);
  switch (kind) {
    case 0:
    case 1:
      return pick(rng, {"a",   "b", "c", "k", "s", "z", "0", "_",  " ", "\\n",       "\\t", "\\-",
                        "\\.", "é", "É", "α", "σ", "Σ", "ß", "日", "😀", "\\x{212A}", "ſ"});
    case 2: return ".";
    case 3: {
      std::string cls = "[";
      if (rng() % 3 == 0) cls += '^';
      const size_t items = 1 + rng() % 3;
      for (size_t i = 0; i < items; ++i) {
        cls += pick(rng, {"a", "b", "c-f", "0-9", "é", "α-ω", "日", "\\d", "\\s", "K", "_", "😀",
                          "\\n", "s-z", "Σ"});
      }
      return cls + "]";
    }
    case 4:
      if (!large) return pick(rng, {"\\s", "[0-9]", "[^0-9]"});
      return pick(rng, {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S"});
    case 5:
      if (!large) return pick(rng, {"\\p{Zs}", "\\p{Cc}", "\\p{Sc}"});
      return pick(rng, {"\\pL", "\\PL", "\\p{Greek}", "\\p{Lu}", "\\p{Ll}", "\\pN"});
    case 6: return "(?i:" + pick(rng, {"a", "k", "s", "σ", "é", "ß", "[a-c]", "[k-s]"}) + ")";
    case 7: return pick(rng, {"ab", "abc", "αω", "zz"});
    case 8: return pick(rng, {"\\x{3B1}", "\\x41", "[\\x{1F600}-\\x{10FFFF}]", "[^\\x00-\\x7F]"});
    case 9: return "(" + random_alternation(rng, depth - 1, large) + ")";
    case 10: return "(?:" + random_alternation(rng, depth - 1, large) + ")";
    default: return "(?s:" + random_alternation(rng, depth - 1, large) + ")";
  }
}

}  // namespace detail

// A pattern that both syntaxes read the same way (no anchors, no lazy
// repetitions, no repetition of a repetition). Without large classes
// (\w, \pL and the like, thousands of instructions each) programs stay small.
inline std::string random_pattern(std::mt19937_64& rng, int depth = 2, bool large_classes = true) {
  return detail::random_alternation(rng, depth, large_classes);
}

// A key that the tree matches; repetitions take at most a few extra copies.
inline std::string sample(const syntax::Hir& hir, std::mt19937_64& rng) {
  struct Sampler {
    std::mt19937_64& rng;
    std::string out;

    static std::string utf8(uint32_t c) {
      std::string s;
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
      return s;
    }

    void visit(const syntax::Hir& h) {
      std::visit([this](const auto& node) { this->node(node); }, h.kind());
    }
    void node(const syntax::HirEmpty&) {}
    void node(const syntax::HirLiteral& l) { out += l.bytes; }
    void node(const syntax::HirClass& c) {
      const bool bytes = std::holds_alternative<syntax::ClassBytes>(c.cls);
      const auto& ranges = bytes ? std::get<syntax::ClassBytes>(c.cls).ranges()
                                 : std::get<syntax::ClassUnicode>(c.cls).ranges();
      const auto& r = ranges[rng() % ranges.size()];
      const auto value = r.start + static_cast<uint32_t>(rng() % (uint64_t{r.end} - r.start + 1));
      out += bytes ? std::string(1, static_cast<char>(value)) : utf8(value);
    }
    void node(const syntax::HirLook&) {}
    void node(const syntax::HirRepetition& r) {
      uint64_t extra = rng() % 3;
      if (r.max.has_value()) extra = std::min<uint64_t>(extra, *r.max - r.min);
      for (uint64_t i = 0; i < r.min + extra; ++i) visit(*r.sub);
    }
    void node(const syntax::HirCapture& c) { visit(*c.sub); }
    void node(const syntax::HirConcat& c) {
      for (const syntax::Hir& sub : c.subs) visit(sub);
    }
    void node(const syntax::HirAlternation& a) { visit(a.subs[rng() % a.subs.size()]); }
  };
  Sampler s{rng, {}};
  s.visit(hir);
  return s.out;
}

// Keys to try a pattern on: samples, samples with one piece changed, and
// random keys.
inline std::vector<std::string> keys_for(std::string_view pattern, std::mt19937_64& rng,
                                         size_t count = 40) {
  std::vector<std::string> keys = {""};
  kx::Result<syntax::Hir, syntax::Error> hir = syntax::parse(pattern);
  const auto& pieces = alphabet();
  for (size_t i = 0; i < count; ++i) {
    if (hir.is_ok() && i % 2 == 0) {
      std::string key = sample(*hir, rng);
      if (i % 4 == 2 && !key.empty()) {
        const size_t at = rng() % key.size();
        switch (rng() % 3) {
          case 0: key.erase(at, 1); break;
          case 1: key.insert(at, pieces[rng() % pieces.size()]); break;
          default: key += pieces[rng() % pieces.size()]; break;
        }
      }
      keys.push_back(std::move(key));
    } else {
      keys.push_back(random_key(rng));
    }
  }
  return keys;
}

}  // namespace kestrix_fst::regex::testutil
