// The stream interface: next() yields keys in increasing byte order with a
// 64-bit value, then nothing forever. Streams are concrete types (templates
// over their automaton); StreamOutput boxes any of them behind one virtual
// call a key, for code that mixes kinds of streams.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kestrix_fst/raw/error.h"

namespace kestrix_fst {

// A key and its value. The key is a view into the stream's buffer, valid
// until the next call to next().
using StreamItem = std::pair<std::span<const uint8_t>, uint64_t>;

template <class S>
concept Streamer = requires(S& s) {
  { s.next() } -> std::same_as<std::optional<StreamItem>>;
};

// Any Streamer, boxed. Move-only.
class StreamOutput {
 public:
  template <Streamer S>
  explicit StreamOutput(S stream) : inner_(std::make_unique<Boxed<S>>(std::move(stream))) {}

  std::optional<StreamItem> next() { return inner_->next(); }
  // The inner stream's error(), for streams that have one.
  std::optional<raw::Error> error() const { return inner_->error(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::optional<StreamItem> next() = 0;
    virtual std::optional<raw::Error> error() const = 0;
  };
  template <class S>
  struct Boxed final : Base {
    explicit Boxed(S s) : stream(std::move(s)) {}
    std::optional<StreamItem> next() override { return stream.next(); }
    std::optional<raw::Error> error() const override {
      if constexpr (requires(const S& s) { s.error(); }) {
        return stream.error();
      } else {
        return std::nullopt;
      }
    }
    S stream;
  };

  std::unique_ptr<Base> inner_;
};

static_assert(Streamer<StreamOutput>);

}  // namespace kestrix_fst
