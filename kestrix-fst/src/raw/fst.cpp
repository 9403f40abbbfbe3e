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

Fst::Lookup Fst::lookup(std::span<const uint8_t> key, Output& out) const {
  Node node;
  if (!decode(meta_.root_addr, node)) return Lookup::Damaged;
  Output sum = 0;
  for (const uint8_t b : key) {
    const uint32_t i = node.find_input(b);
    if (i >= node.ntrans) return Lookup::Absent;
    sum += node.output(i);
    if (!decode(node.target(i), node)) return Lookup::Damaged;
  }
  if (!node.is_final) return Lookup::Absent;
  out = sum + node.final_output;
  return Lookup::Found;
}

std::optional<Output> Fst::get(std::span<const uint8_t> key) const {
  Output out = 0;
  if (lookup(key, out) != Lookup::Found) return std::nullopt;
  return out;
}

kx::Result<std::optional<Output>, raw::Error> Fst::get_checked(std::span<const uint8_t> key) const {
  Output out = 0;
  switch (lookup(key, out)) {
    case Lookup::Found: return std::optional<Output>(out);
    case Lookup::Absent: return std::optional<Output>();
    case Lookup::Damaged: break;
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
