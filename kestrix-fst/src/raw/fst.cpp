// Reader of the transducer format described in docs/formats/fst.md.
#include "kestrix_fst/raw/fst.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kestrix_fst::raw {

namespace {

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

kx::Result<Fst, kestrix_fst::Error> Fst::open(kestrix_common::SharedBytes bytes) {
  const uint64_t len = bytes.len();
  if (len < HEADER_LEN + TRAILER_LEN) return kx::Err(kestrix_fst::Error(raw::Error::malformed()));
  const uint8_t* data = bytes.data();
  FstMeta meta;
  meta.version = read_u64(data);
  if (meta.version != 1 && meta.version != 2) {
    return kx::Err(kestrix_fst::Error(raw::Error::unsupported_version(VERSION, meta.version)));
  }
  meta.ty = read_u64(data + 8);
  meta.root_addr = read_u64(data + len - 8);
  meta.key_count = read_u64(data + len - 16);
  if (meta.root_addr == FINAL_EMPTY_ADDR) {
    if (len != HEADER_LEN + TRAILER_LEN)
      return kx::Err(kestrix_fst::Error(raw::Error::malformed()));
  } else if (meta.root_addr < HEADER_LEN || meta.root_addr >= len - TRAILER_LEN) {
    return kx::Err(kestrix_fst::Error(raw::Error::malformed()));
  }
  return Fst(std::move(bytes), meta);
}

kx::Result<Fst, kestrix_fst::Error> Fst::open(const kestrix_common::FileSlice& slice) {
  KX_TRY(kestrix_common::SharedBytes bytes, slice.read_bytes());
  return open(std::move(bytes));
}

namespace {

// A lookup's walk through one transducer: the node it stands at and the
// outputs of the transitions taken.
struct LookupWalk {
  const uint8_t* data;
  uint64_t len;
  uint64_t version;
  uint64_t addr;
  Output sum = 0;

  // Takes the transition of the node at addr for the byte: Found when there
  // is one (addr is then its target), Absent when there is none.
  [[gnu::always_inline]] Lookup::Kind step(uint8_t b) {
    if (addr == FINAL_EMPTY_ADDR) return Lookup::Kind::Absent;
    if (addr < HEADER_LEN || addr >= len - TRAILER_LEN) return Lookup::Kind::Damaged;
    const uint8_t state = data[addr];
    if (is_one_transition(state)) {
      OneTransition t;
      if (!decode_one_transition(data, addr, state, t)) return Lookup::Kind::Damaged;
      if (t.input != b) return Lookup::Kind::Absent;
      sum += t.output;
      addr = t.target;
      return Lookup::Kind::Found;
    }
    ManyNode node;
    if (!decode_many(data, version, addr, state, node)) return Lookup::Kind::Damaged;
    const uint32_t i = node.find_input(data, b);
    if (i >= node.ntrans) return Lookup::Kind::Absent;
    sum += node.output(data, i);
    addr = node.target(data, i);
    return Lookup::Kind::Found;
  }

  // The key ends at the node at addr: Found when it is final.
  [[gnu::always_inline]] Lookup finish() const {
    if (addr == FINAL_EMPTY_ADDR) return {Lookup::Kind::Found, sum};
    if (addr < HEADER_LEN || addr >= len - TRAILER_LEN) return {Lookup::Kind::Damaged, 0};
    const uint8_t state = data[addr];
    if (is_one_transition(state)) {
      OneTransition t;
      return {decode_one_transition(data, addr, state, t) ? Lookup::Kind::Absent
                                                          : Lookup::Kind::Damaged,
              0};
    }
    ManyNode node;
    if (!decode_many(data, version, addr, state, node)) return {Lookup::Kind::Damaged, 0};
    if (!node.is_final) return {Lookup::Kind::Absent, 0};
    return {Lookup::Kind::Found, sum + node.final_output};
  }

  // Fetches ahead the bytes a decode of the node at addr starts with: its
  // state byte and what lies below it.
  void prefetch() const {
    if (addr >= len) return;  // the step refuses it
    __builtin_prefetch(data + addr);
    if (addr >= 64) __builtin_prefetch(data + addr - 64);
  }
};

LookupWalk walk_from_root(const Fst& fst) {
  return LookupWalk{.data = fst.bytes().data(),
                    .len = fst.size(),
                    .version = fst.meta().version,
                    .addr = fst.meta().root_addr};
}

}  // namespace

Lookup Fst::lookup(std::span<const uint8_t> key) const {
  LookupWalk walk = walk_from_root(*this);
  for (const uint8_t b : key) {
    const Lookup::Kind kind = walk.step(b);
    if (kind != Lookup::Kind::Found) return {kind, 0};
  }
  return walk.finish();
}

std::vector<Lookup> Fst::lookup_each(std::span<const KeyLookup> lookups) {
  std::vector<Lookup> results(lookups.size());
  std::vector<LookupWalk> walks;
  walks.reserve(lookups.size());
  std::vector<bool> walking(lookups.size(), true);
  size_t longest = 0;
  for (const KeyLookup& lookup : lookups) {
    walks.push_back(walk_from_root(*lookup.fst));
    walks.back().prefetch();
    longest = std::max(longest, lookup.key.size());
  }
  // The steps of lookup, each taken by every walk before the next.
  for (size_t depth = 0; depth <= longest; ++depth) {
    for (size_t w = 0; w < walks.size(); ++w) {
      if (!walking[w]) continue;
      const std::span<const uint8_t> key = lookups[w].key;
      if (depth == key.size()) {
        results[w] = walks[w].finish();
        walking[w] = false;
        continue;
      }
      const Lookup::Kind kind = walks[w].step(key[depth]);
      if (kind != Lookup::Kind::Found) {
        results[w] = {kind, 0};
        walking[w] = false;
        continue;
      }
      walks[w].prefetch();
    }
  }
  return results;
}

std::optional<Output> Fst::get(std::span<const uint8_t> key) const {
  const Lookup found = lookup(key);
  if (found.kind != Lookup::Kind::Found) return std::nullopt;
  return found.output;
}

kx::Result<std::optional<Output>, raw::Error> Fst::get_checked(std::span<const uint8_t> key) const {
  const Lookup found = lookup(key);
  switch (found.kind) {
    case Lookup::Kind::Found: return std::optional<Output>(found.output);
    case Lookup::Kind::Absent: return std::optional<Output>();
    case Lookup::Kind::Damaged: break;
  }
  return kx::Err(raw::Error::malformed());
}

const DecodedFst* Fst::decoded() const {
  std::call_once(shared_->once, [this] {
    shared_->decoded = DecodedFst::build(*this);
    shared_->is_built.store(true, std::memory_order_release);
  });
  return shared_->decoded.get();
}

const DecodedFst* Fst::decoded_when_repaid() const {
  // Building the decoded form costs about three byte walks of every key,
  // each of which meets about as many leaves as there are keys.
  constexpr uint64_t WALKS = 3;
  const uint64_t keys = std::max<uint64_t>(meta_.key_count, 1);
  const uint64_t threshold = keys > UINT64_MAX / WALKS ? UINT64_MAX : keys * WALKS;
  if (!shared_->is_built.load(std::memory_order_acquire) &&
      shared_->walked.load(std::memory_order_relaxed) < threshold) {
    return nullptr;
  }
  return decoded();
}

std::optional<Output> Fst::empty_final_output() const {
  if (meta_.root_addr == FINAL_EMPTY_ADDR) return 0;
  Node root;
  if (!decode(meta_.root_addr, root)) return std::nullopt;
  if (root.kind == NodeKind::Many && root.is_final) return root.final_output;
  return std::nullopt;
}

}  // namespace kestrix_fst::raw
