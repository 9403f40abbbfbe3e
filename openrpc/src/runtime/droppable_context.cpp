#include "openrpc/runtime/droppable_context.h"

namespace openrpc {

namespace {

std::uint64_t total_hand_offs(std::span<DroppableContext* const> contexts) {
  std::uint64_t total = 0;
  for (DroppableContext* context : contexts) total += context->hand_offs();
  return total;
}

}  // namespace

void drop_all_queued(std::span<DroppableContext* const> contexts) {
  // A handler dropped on one context queues the unwinding of its frame on
  // the same context, which the same drop takes. Only a lock hand-off crosses
  // to another context, and it is counted there, so a round without one
  // leaves nothing queued anywhere. Each round ends waiters for good (none
  // runs), so the rounds end.
  for (;;) {
    const std::uint64_t before = total_hand_offs(contexts);
    for (DroppableContext* context : contexts) context->drop_queued();
    if (total_hand_offs(contexts) == before) return;
  }
}

}  // namespace openrpc
