// The reader takes the JSON grammar as the library does (RFC 8259: white
// space of blank, tab, line feed and carriage return; strings of well-formed
// UTF-8 and the standard escapes, surrogates only in pairs; numbers without
// leading zeros) and builds the same values: a number without fraction or
// exponent is unsigned, or signed when it begins with "-", and a float
// (strtod, as the library reads it) when it overflows 64 bits; a key given
// twice keeps its last value. It gives up at the first byte it does not take
// as valid, without saying why: the general reading then names the fault.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "kx/utf8.h"
#include "quick_request_impl.h"

namespace velk_indexer {

namespace {

class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<RpcRequest> request() {
    skip_space();
    if (!take('{')) return std::nullopt;
    RpcRequest out;
    bool has_jsonrpc = false;
    bool has_method = false;
    bool has_params = false;
    bool has_id = false;
    skip_space();
    if (!take('}')) {
      for (;;) {
        skip_space();
        std::string key;
        if (!string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        if (key == "jsonrpc" || key == "method") {
          bool& seen = key == "jsonrpc" ? has_jsonrpc : has_method;
          if (seen || !string(key == "jsonrpc" ? out.jsonrpc : out.method)) return std::nullopt;
          seen = true;
        } else if (key == "params" || key == "id") {
          bool& seen = key == "params" ? has_params : has_id;
          if (seen || !value(key == "params" ? out.params : out.id, 2)) return std::nullopt;
          seen = true;
        } else {
          Json ignored;
          if (!value(ignored, 2)) return std::nullopt;
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    skip_space();
    if (p_ != end_ || !has_jsonrpc || !has_method || !has_id) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A value at `depth` (the envelope is 1), white space before it skipped.
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth > QUICK_REQUEST_DEPTH) return false;
        ++p_;
        out = Json::object();
        skip_space();
        if (take('}')) return true;
        for (;;) {
          skip_space();
          std::string key;
          if (!string(key)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          Json member;
          if (!value(member, depth + 1)) return false;
          out[std::move(key)] = std::move(member);
          skip_space();
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[': {
        if (depth > QUICK_REQUEST_DEPTH) return false;
        ++p_;
        out = Json::array();
        skip_space();
        if (take(']')) return true;
        for (;;) {
          skip_space();
          Json element;
          if (!value(element, depth + 1)) return false;
          out.push_back(std::move(element));
          skip_space();
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero ends the number; a digit after it is another token.
      if (p_ != end_ && is_digit(*p_)) return false;
    } else if (!digits()) {
      return false;
    }
    bool is_float = false;
    if (take('.')) {
      if (!digits()) return false;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) (void)take('-');
      if (!digits()) return false;
      is_float = true;
    }
    if (!is_float) {
      if (negative) {
        int64_t n = 0;
        const auto [at, error] = std::from_chars(start, p_, n);
        if (error == std::errc() && at == p_) {
          out = n;
          return true;
        }
      } else {
        uint64_t n = 0;
        const auto [at, error] = std::from_chars(start, p_, n);
        if (error == std::errc() && at == p_) {
          out = n;
          return true;
        }
      }
      // Past 64 bits: a float, as the library reads it.
    }
    const std::string token(start, p_);
    const double d = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool code_unit(uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        uint32_t unit = 0;
        if (!code_unit(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (!literal("\\u") || !code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        kx::append_utf8(static_cast<char32_t>(unit), out);
        return true;
      }
      default: return false;
    }
  }

  // A string at p_ into `out`; runs of plain bytes are copied whole.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        out.append(run, p_);
        if (c == '"') {
          ++p_;
          return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
          ++p_;
          if (!escape(out)) return false;
        } else {
          const size_t length =
              kx::utf8_sequence_len(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
          if (length == 0) return false;
          out.append(p_, length);
          p_ += length;
        }
        run = p_;
      } else {
        ++p_;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<RpcRequest> read_usual_request(std::string_view text) {
  return QuickReader(text).request();
}

}  // namespace velk_indexer
