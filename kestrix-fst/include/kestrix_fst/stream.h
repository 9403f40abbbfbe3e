// The stream interface: advance() moves to the next key in increasing byte
// order (false at the end, and from then on), key() and value() read the
// current one. Streams are concrete types (templates over their automaton);
// StreamOutput boxes any of them behind one virtual call a key, for code that
// mixes kinds of streams.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kestrix_fst/raw/error.h"
#include "kx/result.h"

namespace kestrix_fst {

template <class S>
concept Streamer = requires(S& s, const S& cs) {
  { s.advance() } -> std::same_as<bool>;
  { cs.key() } -> std::convertible_to<std::span<const uint8_t>>;
  { cs.value() } -> std::convertible_to<uint64_t>;
};

// Any Streamer, boxed. Move-only.
class StreamOutput {
 public:
  template <Streamer S>
  explicit StreamOutput(S stream) : inner_(std::make_unique<Boxed<S>>(std::move(stream))) {}

  bool advance() { return inner_->advance(key_, value_); }
  // The current key, a view valid until the next advance().
  std::span<const uint8_t> key() const { return key_; }
  uint64_t value() const { return value_; }
  // The inner stream's status(), for streams that have one; success for
  // the others.
  [[nodiscard]] kx::Result<void, raw::Error> status() const { return inner_->status(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual bool advance(std::span<const uint8_t>& key, uint64_t& value) = 0;
    virtual kx::Result<void, raw::Error> status() const = 0;
  };
  template <class S>
  struct Boxed final : Base {
    explicit Boxed(S s) : stream(std::move(s)) {}
    bool advance(std::span<const uint8_t>& key, uint64_t& value) override {
      if (!stream.advance()) return false;
      key = stream.key();
      value = stream.value();
      return true;
    }
    kx::Result<void, raw::Error> status() const override {
      if constexpr (requires(const S& s) { s.status(); }) {
        return stream.status();
      } else {
        return {};
      }
    }
    S stream;
  };

  std::unique_ptr<Base> inner_;
  std::span<const uint8_t> key_;
  uint64_t value_ = 0;
};

static_assert(Streamer<StreamOutput>);

}  // namespace kestrix_fst
