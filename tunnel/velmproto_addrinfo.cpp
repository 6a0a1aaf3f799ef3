// VelmProto's client address information (CLIENT_ADDR_INFO) in its two
// forms: 1.2 carries every interface once with seven address lists of IPv4
// and IPv6 addresses; 1.1 carries the IPv4 records as they are.
//
// Counts on the wire are one byte and the message length 16 bits, so lists
// are capped at 255 addresses, entries at 255, and entries that would pass
// the largest message are left out: count and content always agree.
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <vector>

#include "Linux/osimpl.h"
#include "common/log.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"
#include "tunnel/velmproto_addrinfo.h"
#include "tunnel/velmproto_wire.h"

namespace {

constexpr size_t kMaxCount = 255;
constexpr uint32_t kMaxMessage = 65535;
constexpr size_t kMaxNameText = 255;

using AddrLists = std::array<std::vector<sockaddr_storage>, IFF_LIST_COUNT>;

struct AddrEntry {
  const IffEntry* record = nullptr;  // the first record of the interface
  AddrLists lists;
  uint32_t Count() const {
    uint32_t n = 0;
    for (const auto& l : lists) n += static_cast<uint32_t>(l.size());
    return n;
  }
};

bool IsZeroAddress(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr == 0;
  if (sa.ss_family == AF_INET6) {
    static const in6_addr any{};
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, &any, 16) == 0;
  }
  return true;
}

// Drops the entries from the first one that would take the message past
// kMaxMessage, so that the count sent and the entries written agree. An entry
// takes head bytes and perAddress bytes for each of its Count() addresses;
// the answer is the message length, fixed included.
template <typename Entry>
uint32_t KeepFittingEntries(std::vector<Entry>& entries, uint32_t fixed, uint32_t head,
                            uint32_t perAddress) {
  uint32_t size = fixed;
  size_t n = 0;
  for (; n < entries.size(); ++n) {
    const uint32_t entrySize = head + perAddress * entries[n].Count();
    if (size + entrySize > kMaxMessage) break;
    size += entrySize;
  }
  entries.resize(n);
  return size;
}

void AddCapped(std::vector<sockaddr_storage>& list, const sockaddr_storage& sa) {
  if (list.size() < kMaxCount) list.push_back(sa);
}

// One entry per interface name, in first-seen order: the later records'
// non-zero addresses of lists 1, 2 and 4 join the first record's lists.
std::vector<AddrEntry> MergeByName(const IffList& interfaces) {
  std::vector<AddrEntry> entries;
  for (const auto& rec : interfaces) {
    if (!rec) continue;
    AddrEntry* target = nullptr;
    for (auto& e : entries)
      if (e.record->name == rec->name) target = &e;
    if (target == nullptr) {
      if (entries.size() == kMaxCount) continue;
      AddrEntry e;
      e.record = rec.get();
      for (size_t i = 0; i < IFF_LIST_COUNT; ++i)
        for (const auto& sa : rec->lists[i]) AddCapped(e.lists[i], sa);
      entries.push_back(std::move(e));
      continue;
    }
    for (int i : {IFF_LIST_ADDRS, IFF_LIST_GATEWAYS, IFF_LIST_DNS})
      for (const auto& sa : rec->lists[i])
        if (!IsZeroAddress(sa)) AddCapped(target->lists[i], sa);
  }
  return entries;
}

// An AMID value too long for a 16-bit option record is not sent.
constexpr uint32_t kMaxAmid = 1024;

bool HasAmid(const StreamBuf& amid) { return !amid.IsEmpty() && amid.Length() <= kMaxAmid; }

uint32_t AmidSize(const StreamBuf& amid) {
  return HasAmid(amid) ? 8 + PaddedBinaryLength(amid.Length()) : 0;
}

void WriteAmid(velm::MessageWriter& w, const StreamBuf& amid) {
  if (HasAmid(amid)) w.OptBinary(kAddrOptAmid, amid.Data(), amid.Length());
}

void WriteAddress20(velm::MessageWriter& w, const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    w.U8(AF_INET);
    w.Zeros(3);
    w.Bytes(&reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
    w.Zeros(12);
  } else {
    w.U8(AF_INET6);
    w.Zeros(3);
    if (sa.ss_family == AF_INET6)
      w.Bytes(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, 16);
    else
      w.Zeros(16);
  }
}

}  // namespace

namespace velm {

bool BuildClientAddrInfo(StreamBuf& out, const AddrInfoInput& in) {
  std::vector<AddrEntry> entries = MergeByName(*in.interfaces);
  const std::string_view name = in.machineName.substr(0, kMaxNameText);
  const StreamBuf& amid = *in.amid;
  const uint32_t fixed = 48 + PaddedTextLength(static_cast<uint32_t>(name.size())) + AmidSize(amid);
  const uint32_t size = KeepFittingEntries(entries, fixed, 8, 20);

  uint8_t* block = velm::BeginMessage(out, size);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.Header(MT_CLIENT_ADDR_INFO, static_cast<uint16_t>(size));
  w.U8(static_cast<uint8_t>(entries.size()));
  w.U8(HasAmid(amid) ? 1 : 0);
  w.U16(0);
  w.Bytes(in.guid, 16);
  w.U32(in.lastVip);
  w.Bytes(in.lastVip6, 16);
  w.CountedText(name);
  for (const AddrEntry& e : entries) {
    for (const auto& l : e.lists) w.U8(static_cast<uint8_t>(l.size()));
    w.U8(0);
    for (const auto& l : e.lists)
      for (const auto& sa : l) WriteAddress20(w, sa);
  }
  WriteAmid(w, amid);
  VQLOG(LOG_D, "entries<%zu> amid<%u> len<%u>", entries.size(), amid.Length(), size);
  return velm::EndMessage(out, w, size);
}

bool BuildClientAddrInfo_v1(StreamBuf& out, const AddrInfoInput& in) {
  // IPv4 records only, unmerged; their lists 2 to 7 keep only IPv4 addresses.
  struct V1Entry {
    const IffEntry* record;
    std::array<std::vector<uint32_t>, IFF_LIST_COUNT> lists;  // network order
    uint32_t Count() const {
      uint32_t c = 0;
      for (size_t i = 1; i < lists.size(); ++i) c += static_cast<uint32_t>(lists[i].size());
      return c;
    }
  };
  std::vector<V1Entry> entries;
  for (const auto& rec : *in.interfaces) {
    if (!rec || rec->family == AF_INET6 || entries.size() == kMaxCount) continue;
    V1Entry e{rec.get(), {}};
    for (size_t i = 1; i < IFF_LIST_COUNT; ++i)
      for (const auto& sa : rec->lists[i])
        if (sa.ss_family == AF_INET && e.lists[i].size() < kMaxCount)
          e.lists[i].push_back(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr);
    entries.push_back(std::move(e));
  }
  const std::string_view name = in.machineName.substr(0, kMaxNameText);
  const StreamBuf& amid = *in.amid;
  const uint32_t fixed = 32 + PaddedTextLength(static_cast<uint32_t>(name.size())) + AmidSize(amid);
  const uint32_t size = KeepFittingEntries(entries, fixed, 12, 4);

  uint8_t* block = velm::BeginMessage(out, size);
  if (block == nullptr) return false;
  velm::MessageWriter w(block, size);
  w.Header(MT_CLIENT_ADDR_INFO, static_cast<uint16_t>(size));
  w.U8(static_cast<uint8_t>(entries.size()));
  w.U8(in.lastVipType);
  w.U16(HasAmid(amid) ? 1 : 0);
  w.Bytes(in.guid, 16);
  w.U32(in.lastVip);
  w.CountedText(name);
  for (const V1Entry& e : entries) {
    w.U8(0);
    for (size_t i = 1; i < IFF_LIST_COUNT; ++i) w.U8(static_cast<uint8_t>(e.lists[i].size()));
    w.U8(e.record->prefixLen);
    if (e.record->addr.ss_family == AF_INET)
      w.Bytes(&reinterpret_cast<const sockaddr_in&>(e.record->addr).sin_addr, 4);
    else
      w.Zeros(4);
    for (size_t i = 1; i < IFF_LIST_COUNT; ++i)
      for (uint32_t a : e.lists[i]) w.Bytes(&a, 4);
  }
  WriteAmid(w, amid);
  VQLOG(LOG_D, "entries<%zu> amid<%u> len<%u>", entries.size(), amid.Length(), size);
  return velm::EndMessage(out, w, size);
}

}  // namespace velm

namespace {

velm::AddrInfoInput InputOf(const ClientConfig& cc) {
  velm::AddrInfoInput in;
  in.interfaces = &cc.GetInterfaces();
  in.guid = cc.GetGUID().data();
  in.lastVipType = cc.GetLastVipType();
  in.lastVip = cc.GetLastVip();
  in.lastVip6 = cc.GetLastVip6();
  in.amid = &cc.GetAmid();
  in.machineName = OSUtil::Instance().GetMachineName();
  return in;
}

}  // namespace

bool VelmProto::CreateMTClientAddrInfo(StreamBuf& out, ClientConfig& cc) {
  return velm::BuildClientAddrInfo(out, InputOf(cc));
}

bool VelmProto::CreateMTClientAddrInfo_v1(StreamBuf& out, ClientConfig& cc) {
  return velm::BuildClientAddrInfo_v1(out, InputOf(cc));
}

bool VelmProto::SendClientAddrInfo() {
  ClientConfig& cc = host_->GetClientConfig();
  bool built = version.load() == kProtoVersion11 ? CreateMTClientAddrInfo_v1(sendBuf_, cc)
                                                 : CreateMTClientAddrInfo(sendBuf_, cc);
  return built && SendSendBuffer();
}
