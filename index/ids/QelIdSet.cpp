// SPDX-License-Identifier: GPL-2.0-or-later
// QelIdSet: sorted arrays of 16-bit values.
#include "index/ids/QelIdSet.h"

#include <algorithm>

QelIdSet::QelIdSet() = default;

bool QelIdSet::contains(std::int32_t id) const {
  // An empty set has no arrays yet, so nothing is in it.
  if (!arrays_) return false;
  const std::uint32_t k = key(id);
  // The key's high 18 bits pick the array and its low 14 bits are the value searched for. Id -1
  // has key 0x7FFFFFFF, so array 131071 and value 16383. Id 0 goes to array 131072 and value 0.
  const std::vector<std::uint16_t>& a = arrays_[k >> kLowBits];
  const auto low = static_cast<std::uint16_t>(k & ((1u << kLowBits) - 1));
  return std::binary_search(a.begin(), a.end(), low);
}

void QelIdSet::add(const std::int32_t* ids, std::size_t count) {
  if (count == 0) return;
  if (!arrays_) arrays_.reset(new std::vector<std::uint16_t>[kArrays]);  // 6 MiB, at the first id
  std::vector<std::uint32_t> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = key(ids[i]);
  // Sorted keys put each array's values together and in order, which both branches below rely on.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  constexpr std::uint32_t kLowMask = (1u << kLowBits) - 1;
  for (std::size_t i = 0; i < count;) {
    const std::uint32_t which = keys[i] >> kLowBits;
    std::size_t end = i;
    while (end < count && keys[end] >> kLowBits == which) ++end;
    std::vector<std::uint16_t>& a = arrays_[which];
    const std::size_t before = a.size();
    if (a.empty() || static_cast<std::uint16_t>(keys[i] & kLowMask) > a.back()) {
      // After all it holds (ids that follow each other): appended.
      for (std::size_t j = i; j < end; ++j) {
        const auto low = static_cast<std::uint16_t>(keys[j] & kLowMask);
        // The keys are sorted, so a duplicate in the batch sits next to its twin and is dropped
        // here. The first value of the run is always appended.
        if (a.size() == before || a.back() != low) a.push_back(low);
      }
    } else {
      // Put in at their places, one by one (a few per array).
      auto from = a.begin();
      for (std::size_t j = i; j < end; ++j) {
        const auto low = static_cast<std::uint16_t>(keys[j] & kLowMask);
        // The search starts where the previous value landed, since keys only grow. Insert returns
        // the new element's position, so `from` stays valid.
        from = std::lower_bound(from, a.end(), low);
        if (from == a.end() || *from != low) from = a.insert(from, low);
      }
    }
    // Only values that were not there before add to the size, so an id added twice counts once.
    size_ += a.size() - before;
    i = end;
  }
}

std::vector<std::int32_t> QelIdSet::sorted() const {
  std::vector<std::int32_t> out;
  if (!arrays_) return out;
  out.reserve(size_);
  for (std::size_t w = 0; w < kArrays; ++w) {
    for (std::uint16_t low : arrays_[w]) {
      // The arrays are walked in index order and each holds its values sorted, so flipping the
      // sign bit back gives the ids in ascending order.
      const std::uint32_t k = static_cast<std::uint32_t>(w << kLowBits) | low;
      out.push_back(static_cast<std::int32_t>(k ^ 0x80000000u));
    }
  }
  return out;
}
