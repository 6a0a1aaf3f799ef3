// Host-name and domain resources: the record's label count, signature and
// match rule, the label-count lists, their host order, and the name index
// that lets a lookup reach the few records that can match a name.
#include <algorithm>

#include "tunnel/hostpattern.h"
#include "tunnel/tunnelconfig.h"

namespace {

// The form in which ns_samedomain compares a name that holds no "\": lower
// case, one final "." dropped.
std::string DomainKey(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return LowerAscii(s);
}

// Key of a wildcard record in the index: its label count, the label index,
// the kind of part and the part in lower case.
std::string WildKey(uint8_t labels, uint8_t index, char part, std::string_view text) {
  std::string key;
  key.reserve(text.size() + 3);
  key.push_back(static_cast<char>(labels));
  key.push_back(static_cast<char>(index));
  key.push_back(part);
  key += LowerAscii(text);
  return key;
}

uint32_t LensSlot(uint8_t labels, uint8_t index) { return (static_cast<uint32_t>(labels) << 8) | index; }

// The literal parts that every name matching the record must show: whole
// literal labels, and the prefix and suffix of each wildcard label.
struct WildPart {
  std::string key;
  uint8_t index;
  char part;  // 'L', 'P' or 'S'
  size_t length;
};

std::vector<WildPart> WildParts(const HostResource& r) {
  std::vector<WildPart> parts;
  const std::string_view name = r.name;
  uint8_t i = 0;
  for (size_t pos = 0;; ++i) {
    const size_t dot = name.find('.', pos);
    const std::string_view l = name.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    const size_t first = l.find_first_of("*?");
    if (first == std::string_view::npos) {
      parts.push_back({WildKey(r.labelCount, i, 'L', l), i, 'L', l.size()});
    } else {
      if (first > 0) parts.push_back({WildKey(r.labelCount, i, 'P', l.substr(0, first)), i, 'P', first});
      const size_t last = l.find_last_of("*?");
      if (last + 1 < l.size())
        parts.push_back({WildKey(r.labelCount, i, 'S', l.substr(last + 1)), i, 'S', l.size() - last - 1});
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

}  // namespace

bool HostResource::InitResource() {
  labelCount = 0;
  signature = 0;
  wildcard = false;
  if (name.size() > kMaxName) {
    VQLOG(LOG_W, "host<%.253s...> refused len<%zu>", name.c_str(), name.size());
    return false;
  }
  uint32_t i = 0;
  for (size_t pos = 0;;) {
    const size_t dot = name.find('.', pos);
    const std::string_view label =
        std::string_view(name).substr(pos, dot == std::string::npos ? dot : dot - pos);
    ++i;
    if (label.size() > kMaxLabel) {
      VQLOG(LOG_W, "host<%s> refused label<%u> len<%zu>", name.c_str(), i, label.size());
      return false;
    }
    if (HasWildcard(label))
      wildcard = true;
    else
      signature += i << (i & 31);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // At most 253 characters: at most 254 labels, which the count holds.
  labelCount = static_cast<uint8_t>(i);
  return true;
}

uint32_t HostResource::Match(std::string_view host) const {
  if (wildcard) return MatchHostPattern(name, host) ? kind : RES_NONE;
  return (domain ? SameDomain(host, name) : SameHostName(host, name)) ? kind : RES_NONE;
}

void TunnelConfig::AddHostResource(uint32_t kind, bool domain, const std::string& name) {
  auto rec = std::make_unique<HostResource>();
  rec->kind = kind;
  rec->domain = domain ? 1 : 0;
  rec->name = name;
  if (!rec->InitResource()) return;
  rec->Log("AddHost");
  HostList& list = (domain ? domainsByLabels : hostsByLabels)[rec->labelCount];
  rec->position = static_cast<uint32_t>(list.size());
  list.push_back(rec.get());
  hostResources.push_back(std::move(rec));
  hostIndexDirty_ = true;
}

void TunnelConfig::SortResources() {
  for (auto* byLabels : {&hostsByLabels, &domainsByLabels})
    for (auto& [labels, list] : *byLabels) {
      std::stable_sort(list.begin(), list.end(), HostResourceLess);
      for (uint32_t i = 0; i < list.size(); ++i) list[i]->position = i;
    }
  hostIndexDirty_ = true;
  ipResources.sort([](const auto& a, const auto& b) { return IpResourceLess(*a, *b); });
  // Table order is now the sorted order; the index lists follow it.
  nextOrder_ = 0;
  for (auto& r : ipResources) r->order = nextOrder_++;
  for (auto& [key, its] : ipIndex_)
    std::sort(its.begin(), its.end(), [](auto a, auto b) { return (*a)->order < (*b)->order; });
  for (auto& r : ip6Resources) r->order = nextOrder_++;
}

void TunnelConfig::BuildHostIndex() {
  exactHosts_.clear();
  wildHosts_.clear();
  wildNoLiteral_.clear();
  domainIndex_.clear();
  wildLens_.clear();
  // Each wildcard record is filed under its rarest part, so that names that
  // share a common label ("corp", "com") do not all land in one list.
  std::unordered_map<std::string, uint32_t> counts;
  for (auto& [labels, list] : hostsByLabels)
    for (HostResource* r : list)
      if (r->wildcard)
        for (const WildPart& p : WildParts(*r)) ++counts[p.key];
  for (auto& [labels, list] : hostsByLabels) {
    for (HostResource* r : list) {
      if (!r->wildcard) {
        exactHosts_.try_emplace(LowerAscii(r->name), r);  // the first in list order answers
        continue;
      }
      const std::vector<WildPart> parts = WildParts(*r);
      const WildPart* best = nullptr;
      for (const WildPart& p : parts)
        if (best == nullptr || counts[p.key] < counts[best->key]) best = &p;
      if (best == nullptr) {
        wildNoLiteral_[labels].push_back(r);
        continue;
      }
      wildHosts_[best->key].push_back(r);
      if (best->part != 'L') wildLens_[LensSlot(labels, best->index)][best->part == 'S'] |= uint64_t{1} << best->length;
    }
  }
  // A wildcard domain matches only names of its own label count, which the
  // domain step never asks it about: such records never answer.
  for (auto& [labels, list] : domainsByLabels)
    for (HostResource* r : list)
      if (!r->wildcard) domainIndex_[DomainKey(r->name)].push_back(r);
  hostIndexDirty_ = false;
}

uint32_t TunnelConfig::MatchHostListsLinear(const std::string& name, uint8_t labels,
                                            const char** which) const {
  auto hosts = hostsByLabels.find(labels);
  if (hosts != hostsByLabels.end())
    for (const HostResource* r : hosts->second)
      if (uint32_t kind = r->Match(name)) {
        *which = "Host";
        return kind;
      }
  for (auto it = domainsByLabels.lower_bound(labels); it != domainsByLabels.begin();) {
    --it;
    for (const HostResource* r : it->second)
      if (uint32_t kind = r->Match(name)) {
        *which = "Domain";
        return kind;
      }
  }
  return RES_NONE;
}

uint32_t TunnelConfig::MatchHostLists(const std::string& name, uint8_t labels, const char** which) {
  // The index knows names without "\"; an escaped name is compared record by record.
  if (name.find('\\') != std::string::npos) return MatchHostListsLinear(name, labels, which);
  if (hostIndexDirty_) BuildHostIndex();
  const std::string q = LowerAscii(name);

  const HostResource* best = nullptr;
  auto exact = exactHosts_.find(q);
  if (exact != exactHosts_.end()) best = exact->second;
  auto consider = [&](const HostList& candidates) {
    for (const HostResource* r : candidates) {  // in list order
      if (best != nullptr && r->position > best->position) return;
      if (MatchHostPattern(r->name, q)) {
        best = r;
        return;
      }
    }
  };
  auto probe = [&](uint8_t index, char part, std::string_view text) {
    auto slot = wildHosts_.find(WildKey(labels, index, part, text));
    if (slot != wildHosts_.end()) consider(slot->second);
  };
  uint8_t index = 0;
  for (size_t pos = 0;; ++index) {
    const size_t dot = q.find('.', pos);
    const std::string_view label = std::string_view(q).substr(pos, dot == std::string::npos ? dot : dot - pos);
    probe(index, 'L', label);
    auto lens = wildLens_.find(LensSlot(labels, index));
    if (lens != wildLens_.end()) {
      // A wildcard stands for at least one character: parts are shorter than the label.
      for (size_t n = 1; n < label.size() && n < 64; ++n) {
        if (lens->second[0] & (uint64_t{1} << n)) probe(index, 'P', label.substr(0, n));
        if (lens->second[1] & (uint64_t{1} << n)) probe(index, 'S', label.substr(label.size() - n));
      }
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  auto noLiteral = wildNoLiteral_.find(labels);
  if (noLiteral != wildNoLiteral_.end()) consider(noLiteral->second);
  if (best != nullptr) {
    *which = "Host";
    return best->kind;
  }

  // Domains of fewer labels than the name, the most labels first: the name
  // itself (without a final "."), each parent after a "." that is not the
  // first character, and the root.
  std::string_view d = q;
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  auto take = [&](std::string_view key) {
    auto slot = domainIndex_.find(key);
    if (slot == domainIndex_.end()) return;
    for (const HostResource* r : slot->second) {
      if (r->labelCount >= labels) continue;
      if (best == nullptr || r->labelCount > best->labelCount ||
          (r->labelCount == best->labelCount && r->position < best->position))
        best = r;
    }
  };
  take(d);
  for (size_t i = 1; i < d.size(); ++i)
    if (d[i] == '.') take(d.substr(i + 1));
  if (!d.empty()) take(std::string_view());
  if (best != nullptr) {
    *which = "Domain";
    return best->kind;
  }
  return RES_NONE;
}
