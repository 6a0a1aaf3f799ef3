// The IPv4 resource table of TunnelConfig: adds with their merge rules, the
// split of a covering entry, range decomposition, removals and the sort order.
// Every stored range is an aligned block, so an exact-range index answers the
// duplicate test, and the covering test probes one block per prefix length.
#include <algorithm>

#include "tunnel/tunnelconfig.h"

// Expands to the four octets of a host-order address, for a %u.%u.%u.%u format.
#define IPQ(v) (v) >> 24, ((v) >> 16) & 255u, ((v) >> 8) & 255u, (v) & 255u

namespace {

// Puts first in the high 32 bits and last in the low 32 bits, so each distinct range gets its own
// key.
uint64_t RangeKey(uint32_t first, uint32_t last) { return (static_cast<uint64_t>(first) << 32) | last; }

// ~mask must be 2^k - 1.
bool IsContiguous(uint32_t mask) {
  const uint32_t host = ~mask;
  return (host & (host + 1)) == 0;
}

// Prefix 0 is handled apart because a shift by 32 is undefined; prefix 24 gives 0xFFFFFF00.
uint32_t PrefixMask(unsigned prefix) { return prefix == 0 ? 0 : ~0u << (32 - prefix); }

// Calls f(block start, block mask) for the aligned blocks of [first, last],
// largest first from the left; no block exceeds /1.
template <class F>
void ForEachBlock(uint32_t first, uint32_t last, F f) {
  if (last < first) return;
  for (;;) {
    uint32_t mask = 0x80000000u;
    while ((first & mask) != first || (first | ~mask) > last) mask = (mask >> 1) | 0x80000000u;
    f(first, mask);
    const uint32_t end = first | ~mask;
    if (end == last) return;
    first = end + 1;
  }
}

}  // namespace

// The order number rises with each insert; FindIpCover uses it to prefer the earliest entry. The
// exact-range index and the per-prefix count are kept in step with the table, and the dirty flag
// makes the next lookup rebuild the segments.
void TunnelConfig::AppendIp(uint32_t kind, uint32_t start, uint32_t mask, const char* tag) {
  auto rec = std::make_unique<IpResource>();
  rec->kind = kind;
  rec->start = start;
  rec->mask = mask;
  rec->order = nextOrder_++;
  rec->Log(tag);
  ipResources.push_back(std::move(rec));
  auto it = std::prev(ipResources.end());
  ipIndex_[RangeKey(start, (*it)->End())].push_back(it);
  // For a contiguous mask the popcount is its prefix length, so the count is indexed by prefix.
  ++ipPrefixCount_[__builtin_popcount(mask)];
  ipSegmentsDirty_ = true;
}

// The iterator is taken out of its index slot, and an emptied slot is dropped, before the record
// is erased, so no key is left pointing at a removed entry.
void TunnelConfig::EraseIp(IpTable::iterator it) {
  const IpResource& r = **it;
  auto slot = ipIndex_.find(RangeKey(r.start, r.End()));
  if (slot != ipIndex_.end()) {
    auto& v = slot->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
    if (v.empty()) ipIndex_.erase(slot);
  }
  --ipPrefixCount_[__builtin_popcount(r.mask)];
  ipResources.erase(it);
  ipSegmentsDirty_ = true;
}

TunnelConfig::IpTable::iterator TunnelConfig::FindIpExact(uint32_t first, uint32_t last) {
  auto slot = ipIndex_.find(RangeKey(first, last));
  if (slot == ipIndex_.end()) return ipResources.end();
  // Entries of kind RES_NONE are passed over; the first other entry in the slot answers.
  for (auto it : slot->second)
    if ((*it)->kind != RES_NONE) return it;
  return ipResources.end();
}

TunnelConfig::IpTable::iterator TunnelConfig::FindIpCover(uint32_t first, uint32_t last) {
  auto best = ipResources.end();
  for (unsigned p = 0; p <= 32; ++p) {
    if (ipPrefixCount_[p] == 0) continue;
    const uint32_t m = PrefixMask(p);
    const uint32_t s = first & m;
    if ((s | ~m) < last) continue;
    auto it = FindIpExact(s, s | ~m);
    if (it != ipResources.end() && (best == ipResources.end() || (*it)->order < (*best)->order)) best = it;
  }
  return best;
}

void TunnelConfig::AddIpBlocks(uint32_t kind, uint32_t first, uint32_t last, bool woExclude) {
  ForEachBlock(first, last, [&](uint32_t start, uint32_t mask) {
    if (woExclude)
      AddIpResourceWOExclude(kind, start, mask);
    else
      AddIpResource(kind, start, mask);
  });
}

void TunnelConfig::AddIpResource(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t start = address & mask;
  const uint32_t end = address | ~mask;
  if (!IsContiguous(mask)) {
    // Such a mask stands for the interval [start, end]; stored as its blocks.
    VQLOG(LOG_D, "Mask-Split[%u.%u.%u.%u - %u.%u.%u.%u]", IPQ(address), IPQ(mask));
    AddIpBlocks(kind, start, end, false);
    return;
  }
  auto it = FindIpExact(start, end);
  if (it != ipResources.end()) {
    // On an exact duplicate, any non-include kind turns a stored include into an exclude whatever
    // the add order; otherwise the first kind stays.
    if ((*it)->kind == RES_INCLUDE && kind != RES_INCLUDE) {
      VQLOG(LOG_D, "Dup-IpRes-ME[%u.%u.%u.%u - %u.%u.%u.%u]", IPQ(address), IPQ(mask));
      (*it)->kind = RES_EXCLUDE;
      ipSegmentsDirty_ = true;
    }
    return;
  }
  // The local test comes after the duplicate test, so an existing entry can still be switched to
  // exclude.
  if (IsLocalIp4(address)) {
    VQLOG(LOG_D, "Skipping Local-IpRes<%d>[%u.%u.%u.%u - %u.%u.%u.%u]", static_cast<int>(kind),
          IPQ(address), IPQ(mask));
    return;
  }
  AppendIp(kind, start, mask, "AddIp");
}

void TunnelConfig::AddIpResourceWOExclude(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t start = address & mask;
  const uint32_t end = address | ~mask;
  if (!IsContiguous(mask)) {
    VQLOG(LOG_D, "Mask-Split[%u.%u.%u.%u - %u.%u.%u.%u]", IPQ(address), IPQ(mask));
    AddIpBlocks(kind, start, end, true);
    return;
  }
  // When an existing block covers the range, that block is split instead of a second, overlapping
  // entry being stored.
  if (FindIpCover(start, end) != ipResources.end()) {
    ShatterIpResource(kind, address, mask);
    return;
  }
  if (IsLocalIp4(address)) {
    VQLOG(LOG_D, "Skipping Local-IpRes<%d>[%u.%u.%u.%u - %u.%u.%u.%u]", static_cast<int>(kind),
          IPQ(address), IPQ(mask));
    return;
  }
  AppendIp(kind, start, mask, "AddIpWoE");
}

void TunnelConfig::ShatterIpResource(uint32_t kind, uint32_t address, uint32_t mask) {
  const uint32_t start = address & mask;
  const uint32_t end = address | ~mask;
  if (!IsContiguous(mask)) {
    ForEachBlock(start, end, [&](uint32_t s, uint32_t m) { ShatterIpResource(kind, s, m); });
    return;
  }
  auto it = FindIpCover(start, end);
  if (it == ipResources.end()) return;
  const uint32_t f = (*it)->start, m = (*it)->mask, l = (*it)->End(), k = (*it)->kind;
  // The same range, whatever host bits the caller's address carries.
  if (start == f && mask == m) {
    if (kind == k) {
      VQLOG(LOG_D, "Skipping Dup-IpRes[%u.%u.%u.%u - %u.%u.%u.%u] type<%d>", IPQ(address), IPQ(mask),
            static_cast<int>(kind));
    } else if (kind == RES_EXCLUDE) {
      VQLOG(LOG_D, "P-Exclude Dup-IpRes[%u.%u.%u.%u - %u.%u.%u.%u]", IPQ(address), IPQ(mask));
      (*it)->kind = RES_EXCLUDE;
      ipSegmentsDirty_ = true;
    }
    return;
  }
  if (kind == k) {
    // With the same kind as the cover, only a single /32 address is still stored as its own entry;
    // a wider range is dropped because the cover already answers it.
    if (mask == 0xffffffffu) {
      AppendIp(kind, start, mask, "RouteIp-Single");
    } else {
      VQLOG(LOG_D,
            "Skipping Alrdy-IpRes[%u.%u.%u.%u - %u.%u.%u.%u] by [%u.%u.%u.%u - %u.%u.%u.%u] type<%d>",
            IPQ(address), IPQ(mask), IPQ(f), IPQ(m), static_cast<int>(kind));
    }
    return;
  }
  VQLOG(LOG_D,
        "Split f<%u.%u.%u.%u> sF<%u.%u.%u.%u> sE<%u.%u.%u.%u> e<%u.%u.%u.%u> type<%d> rtype<%d>",
        IPQ(f), IPQ(start), IPQ(end), IPQ(l), static_cast<int>(kind), static_cast<int>(k));
  RemoveIpResourceE(f, m);
  AddIpRange(kind, start, end);
  if (start > f) AddIpRange(k, f, start - 1);
  if (end < l) AddIpRange(k, end + 1, l);
}

void TunnelConfig::AddIpRange(uint32_t kind, uint32_t first, uint32_t last) {
  // Each aligned block of [first, last] is handed to AddIpv4.
  ForEachBlock(first, last, [&](uint32_t start, uint32_t mask) { AddIpv4(kind, start, mask); });
}

void TunnelConfig::SplitIpRange(uint32_t kind, uint32_t first, uint32_t last,
                                std::vector<std::unique_ptr<IpResource>>* out) {
  // The records only go into out; the table, the index and the counters are not touched.
  ForEachBlock(first, last, [&](uint32_t start, uint32_t mask) {
    auto rec = std::make_unique<IpResource>();
    rec->kind = kind;
    rec->start = start;
    rec->mask = mask;
    out->push_back(std::move(rec));
  });
}

void TunnelConfig::RemoveIpResourceE(uint32_t address, uint32_t mask) {
  const uint32_t start = address & mask;
  const uint32_t end = address | ~mask;
  // Removes every entry of exactly this range, of any kind RES_NONE included, by taking the slot's
  // front until EraseIp drops the slot.
  for (;;) {
    auto slot = ipIndex_.find(RangeKey(start, end));
    if (slot == ipIndex_.end()) return;
    auto it = slot->second.front();
    VQLOG(LOG_D, "Match[%u.%u.%u.%u/%u.%u.%u.%u]", IPQ(start), IPQ(mask));
    (*it)->Log("RemoveE");
    EraseIp(it);
  }
}

void TunnelConfig::RemoveIpResource(uint32_t address, uint32_t mask) {
  const uint32_t start = address & mask;
  const uint32_t end = address | ~mask;
  for (auto it = ipResources.begin(); it != ipResources.end();) {
    const IpResource& r = **it;
    // The next iterator is taken before the erase, which ends the current one; every non-RES_NONE
    // entry lying wholly inside the range goes, smaller blocks included.
    auto next = std::next(it);
    if (r.kind != RES_NONE && r.start >= start && r.End() <= end) {
      VQLOG(LOG_D, "Match[%u.%u.%u.%u/%u.%u.%u.%u] dr<%u>", IPQ(start), IPQ(mask), 1u);
      r.Log("Remove");
      EraseIp(it);
    }
    it = next;
  }
}

bool TunnelConfig::IpResourceLess(const IpResource& a, const IpResource& b) {
  if (a.start != b.start) return a.start > b.start;
  if (a.End() != b.End()) return a.End() < b.End();
  return a.kind == RES_INCLUDE && b.kind != RES_INCLUDE;
}

void TunnelConfig::BuildIpSegments() {
  // Every entry is an aligned block, so blocks nest or are apart, and the
  // sorted table answers with the innermost block holding an address (an
  // include before an exclude of the same block). A sweep over the blocks by
  // start, outer first, cuts the address space into segments of one answer.
  struct Block {
    uint32_t start, mask, kind;
    uint32_t End() const { return start | ~mask; }
  };
  std::vector<Block> blocks;
  blocks.reserve(ipResources.size());
  for (const auto& r : ipResources)
    if (r->kind != RES_NONE) blocks.push_back({r->start, r->mask, r->kind});
  // Within one start, a smaller mask (the wider block) comes first, so outer blocks open before
  // the blocks nested in them.
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.mask != b.mask) return a.mask < b.mask;
    return a.kind == RES_INCLUDE && b.kind != RES_INCLUDE;
  });
  segmentFrom_.clear();
  segments_.clear();
  auto emit = [&](uint32_t from, const Block* b) {
    const IpSegment seg = b != nullptr ? IpSegment{b->start, b->mask, b->kind} : IpSegment{0, 0, RES_NONE};
    if (!segmentFrom_.empty() && segmentFrom_.back() == from) {
      segments_.back() = seg;
    } else {
      segmentFrom_.push_back(from);
      segments_.push_back(seg);
    }
  };
  std::vector<const Block*> open;
  // The first segment starts at 0, so every address falls into some segment.
  emit(0, nullptr);
  auto closeBefore = [&](uint64_t limit) {
    while (!open.empty() && open.back()->End() < limit) {
      const uint32_t end = open.back()->End();
      open.pop_back();
      if (end != 0xffffffffu) emit(end + 1, open.empty() ? nullptr : open.back());
    }
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    // Of equal blocks, only the first gets a segment.
    if (i > 0 && blocks[i - 1].start == b.start && blocks[i - 1].mask == b.mask) continue;  // include came first
    closeBefore(b.start);
    emit(b.start, &b);
    open.push_back(&b);
  }
  closeBefore(uint64_t{1} << 32);
  ipSegmentsDirty_ = false;
}

uint32_t TunnelConfig::LookUpIp4Tables(uint32_t address, uint32_t* blockMask) {
  // Segments are rebuilt lazily after any change. upper_bound minus one gives the last segment
  // starting at or below the address; this never underflows because the first segment starts at 0.
  if (ipSegmentsDirty_) BuildIpSegments();
  const size_t i = static_cast<size_t>(std::upper_bound(segmentFrom_.begin(), segmentFrom_.end(), address) -
                                       segmentFrom_.begin()) - 1;
  *blockMask = segments_[i].blockMask;
  return segments_[i].kind;
}
