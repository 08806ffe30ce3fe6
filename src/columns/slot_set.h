// A set of slots, one bit each: the documents a filtered search may return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hybridstore {

struct SlotSet {
  std::vector<uint64_t> words;  // bit s % 64 of word s / 64 is slot s
  size_t count = 0;             // slots in the set

  explicit SlotSet(size_t slots = 0) : words((slots + 63) / 64, 0) {}
  bool contains(size_t slot) const { return slot / 64 < words.size() && ((words[slot / 64] >> (slot % 64)) & 1) != 0; }
  // How many slots of [lo, hi) are in the set; lo < hi.
  size_t count_in(size_t lo, size_t hi) const {
    size_t n = 0;
    for (size_t w = lo / 64; w <= (hi - 1) / 64 && w < words.size(); ++w) {
      uint64_t bits = words[w];
      if (w == lo / 64) bits &= ~uint64_t{0} << (lo % 64);
      if (w == (hi - 1) / 64 && hi % 64 != 0) bits &= ~uint64_t{0} >> (64 - hi % 64);
      n += static_cast<size_t>(__builtin_popcountll(bits));
    }
    return n;
  }
  void insert(size_t slot) {
    uint64_t& w = words[slot / 64];
    const uint64_t bit = uint64_t{1} << (slot % 64);
    count += (w & bit) == 0;
    w |= bit;
  }
  void erase(size_t slot) {
    if (slot / 64 >= words.size()) return;
    uint64_t& w = words[slot / 64];
    const uint64_t bit = uint64_t{1} << (slot % 64);
    count -= (w & bit) != 0;
    w &= ~bit;
  }
  // Room for slots below `slots`; the new ones are not in the set.
  void grow(size_t slots) {
    if ((slots + 63) / 64 > words.size()) words.resize((slots + 63) / 64, 0);
  }
};

}  // namespace hybridstore
