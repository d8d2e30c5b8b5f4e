// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocQueue: document ids, oldest first, in blocks of 64 KiB (4 bytes an
// id and a few bytes a block). Emptied blocks are kept for reuse, up to a
// few, so that a queue that fills and drains in turn neither allocates nor
// touches new pages. Not synchronized: its owner guards it. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

class QelDocQueue {
 public:
  static constexpr std::size_t kBlockIds = 16384;

  QelDocQueue() = default;
  QelDocQueue(const QelDocQueue&) = delete;
  QelDocQueue& operator=(const QelDocQueue&) = delete;
  QelDocQueue(QelDocQueue&&) noexcept = default;
  QelDocQueue& operator=(QelDocQueue&&) noexcept = default;

  // Appends an id at the end.
  void add(std::int32_t docId) {
    if (blocks_.empty() || tail_ == kBlockIds) newBackBlock();
    blocks_.back()[tail_++] = docId;
    ++size_;
  }
  // Appends `count` ids at the end, in their order.
  void addMany(const std::int32_t* docIds, std::size_t count);
  // Removes and returns the oldest id; the queue must not be empty.
  std::int32_t takeFirst() {
    std::int32_t id = blocks_.front()[head_++];
    --size_;
    if (head_ == kBlockIds || size_ == 0) dropFrontBlock();
    return id;
  }
  // Moves up to `count` of the oldest ids behind what `target` holds.
  void moveFirstTo(QelDocQueue& target, std::size_t count);
  bool isEmpty() const { return size_ == 0; }
  unsigned long numberOfElements() const { return static_cast<unsigned long>(size_); }

  // Moves every id of `front` to the front of this queue, in their order;
  // `front` is empty afterwards.
  void prependAll(QelDocQueue& front);

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::int32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::int32_t*;
    using reference = const std::int32_t&;
    const_iterator() = default;
    const_iterator(const QelDocQueue* q, std::size_t i) : q_(q), i_(i) {}
    reference operator*() const {
      const std::size_t at = q_->head_ + i_;
      return q_->blocks_[at / kBlockIds][at % kBlockIds];
    }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      i_ += static_cast<std::size_t>(n);
      return *this;
    }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const QelDocQueue* q_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // The ids, oldest first, as a plain array.
  std::vector<std::int32_t> toVector() const;

 private:
  using Block = std::unique_ptr<std::int32_t[]>;
  void newBackBlock();
  void dropFrontBlock();
  Block takeSpare();

  std::deque<Block> blocks_;
  std::size_t head_ = 0;  // first id in blocks_.front()
  std::size_t tail_ = 0;  // after the last id in blocks_.back()
  std::size_t size_ = 0;
  std::vector<Block> spare_;  // emptied blocks kept for reuse
};
