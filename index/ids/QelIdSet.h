// SPDX-License-Identifier: GPL-2.0-or-later
// QelIdSet: the set of every document id an index holds, in memory, so that
// an update counts each id once. 2^18 sorted arrays of 16-bit values: an id
// goes to the array its high 18 bits name, as its low 14 bits. Adding a
// batch costs what the batch costs, whether its ids are spread over the
// whole 32-bit range or follow each other (an array of a few hundred values
// at 100 million ids, appended at its end for ids that follow), about 2
// bytes an id. Not synchronized: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QelIdSet {
 public:
  QelIdSet();
  bool contains(std::int32_t id) const;
  // Adds `count` ids; fastest when they are sorted.
  void add(const std::int32_t* ids, std::size_t count);
  std::uint64_t size() const { return size_; }
  // Every id, sorted.
  std::vector<std::int32_t> sorted() const;

 private:
  static constexpr unsigned kLowBits = 14;
  static constexpr std::size_t kArrays = std::size_t{1} << (32 - kLowBits);
  // The id's bits with the sign bit flipped, so that the arrays' order is
  // the ids' order.
  static std::uint32_t key(std::int32_t id) { return static_cast<std::uint32_t>(id) ^ 0x80000000u; }

  std::unique_ptr<std::vector<std::uint16_t>[]> arrays_;
  std::uint64_t size_ = 0;
};
