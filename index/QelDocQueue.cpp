// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocQueue: blocks of ids.
#include "index/QelDocQueue.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::size_t kSpareBlocks = 16;  // 1 MiB kept for reuse at most
}

QelDocQueue::Block QelDocQueue::takeSpare() {
  // Reuses the block parked last when there is one; a new block is left uninitialized, since every
  // id is written before it is read.
  if (spare_.empty()) return Block(new std::int32_t[kBlockIds]);
  Block b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void QelDocQueue::newBackBlock() {
  blocks_.push_back(takeSpare());
  // A queue that had no block starts reading at the new block's first slot.
  if (blocks_.size() == 1) head_ = 0;
  tail_ = 0;
}

void QelDocQueue::dropFrontBlock() {
  Block b = std::move(blocks_.front());
  blocks_.pop_front();
  // Beyond kSpareBlocks parked blocks, the emptied block is freed as b goes out of scope.
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(b));
  head_ = 0;
  if (blocks_.empty()) tail_ = 0;
}

void QelDocQueue::addMany(const std::int32_t* docIds, std::size_t count) {
  while (count > 0) {
    if (blocks_.empty() || tail_ == kBlockIds) newBackBlock();
    // Fills the back block before opening another: 20000 ids added to an empty queue go 16384 to a
    // first block and 3616 to a second.
    const std::size_t n = std::min(count, kBlockIds - tail_);
    std::memcpy(blocks_.back().get() + tail_, docIds, n * sizeof(std::int32_t));
    tail_ += n;
    size_ += n;
    docIds += n;
    count -= n;
  }
}

void QelDocQueue::moveFirstTo(QelDocQueue& target, std::size_t count) {
  count = std::min(count, size_);
  while (count > 0) {
    // Only a lone front block is also the back block; then its ids end at tail_, not at the
    // block's end.
    const std::size_t inBlock = (blocks_.size() == 1 ? tail_ : kBlockIds) - head_;
    const std::size_t n = std::min(count, inBlock);
    target.addMany(blocks_.front().get() + head_, n);
    head_ += n;
    size_ -= n;
    count -= n;
    if (head_ == kBlockIds || size_ == 0) dropFrontBlock();
  }
}

void QelDocQueue::prependAll(QelDocQueue& front) {
  if (front.isEmpty()) return;
  QelDocQueue joined;
  front.moveFirstTo(joined, front.size_);
  moveFirstTo(joined, size_);
  // Blocks emptied from this queue went to its own spare list, which the joined queue takes over;
  // blocks emptied from front stay with front.
  joined.spare_ = std::move(spare_);
  *this = std::move(joined);
}

std::vector<std::int32_t> QelDocQueue::toVector() const {
  std::vector<std::int32_t> out;
  out.reserve(size_);
  std::size_t left = size_;
  std::size_t head = head_;
  for (std::size_t b = 0; left > 0; ++b) {
    const std::size_t n = std::min(left, (b + 1 == blocks_.size() ? tail_ : kBlockIds) - head);
    out.insert(out.end(), blocks_[b].get() + head, blocks_[b].get() + head + n);
    left -= n;
    head = 0;
  }
  return out;
}
