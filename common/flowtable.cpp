/*
 * Keeps one record per directional flow in a 256-bucket chained hash table, with every record
 * drawn from a fixed pool threaded onto a free list. KeyFromPacket parses the IP and transport
 * headers into a FlowKey, and BucketOf hashes it to a bucket. GetFlow finds or links a record
 * under that bucket's stripe and leaves the stripe locked until ReleaseFlow. Removal, purging and
 * ageing walk buckets one at a time under the same stripes. Each unlinked record goes back through
 * GiveRecord, which takes the pool lock and keeps count_ in step.
 */
#include "common/flowtable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/spanreader.h"
#include "common/vqclock.h"

namespace {

// IP protocol numbers as carried in the IPv4 protocol field and the IPv6 next-header field.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpV6 = 58;

// The reply type of an ICMP request type and back; 0 where there is none.
constexpr uint8_t kCounterpart[19] = {8, 0, 0, 0, 0, 0, 0, 0, 0, 10, 9, 0, 0, 14, 13, 16, 15, 18, 17};

// Types 19 and above answer 0 without indexing the table, so every byte value has an answer.
uint16_t CounterpartOf(uint8_t type) { return type < sizeof(kCounterpart) ? kCounterpart[type] : 0; }

// Ports from the transport header in transport; too few bytes leave them 0.
void ReadPorts(uint8_t protocol, uint8_t icmp, SpanReader transport, FlowKey* key) {
  // The icmp argument lets one routine serve both families: kIcmp for IPv4 and kIcmpV6 for IPv6.
  // An IPv6 packet whose next header is ICMP for IPv4 therefore gets no ports.
  if (protocol == kTcp || protocol == kUdp) {
    uint8_t ports[4];
    if (transport.ReadStruct(&ports)) {
      // Bytes are copied unchanged, so ports stay in network byte order: port 443 is stored as the
      // bytes 0x01 0xBB, not as the value 443.
      std::memcpy(&key->sourcePort, ports, 2);
      std::memcpy(&key->destinationPort, ports + 2, 2);
    }
  } else if (protocol == icmp) {
    uint8_t type = 0;
    if (transport.ReadU8(&type)) {
      key->sourcePort = type;
      key->destinationPort = CounterpartOf(type);
    }
  }
}

// Four bytes as a little-endian word: bytes 01 02 03 04 give 0x04030201.
uint32_t WordLE(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

bool FlowKey::operator==(const FlowKey& other) const {
  // Unused address bytes are always 0, so whole arrays compare (fixed size:
  // the compiler inlines it).
  return protocol == other.protocol && family == other.family &&
         sourcePort == other.sourcePort && destinationPort == other.destinationPort &&
         std::memcmp(source, other.source, sizeof(source)) == 0 &&
         std::memcmp(destination, other.destination, sizeof(destination)) == 0;
}

// lastSweep_ starts at now, so the first AgeFlows sweep waits a full kSweepSeconds.
FlowTable::FlowTable(uint32_t maxFlows, uint32_t seed)
    : seed_(seed != 0 ? seed : static_cast<uint32_t>(random())),
      maxFlows_(maxFlows),
      lastSweep_(NowSeconds()),
      pool_(new Flow[maxFlows]) {
  // Each record is pushed on the free-list head, so the last pool entry is handed out first. With
  // maxFlows 0 the list stays empty, and every GetFlow fails with ENOSPC.
  for (uint32_t i = 0; i < maxFlows_; ++i) {
    pool_[i].next = freeList_;
    freeList_ = &pool_[i];
  }
}

// Returns every linked record to the pool before pool_ is freed.
FlowTable::~FlowTable() { PurgeFlows(); }

int64_t FlowTable::NowSeconds() {
  // Every lookup stamps its flow: the coarse clock is enough for seconds.
  return VQClock::MonotonicCoarseNs() / 1000000000LL;
}

// The key is reset first, so after any false return, and in every field the packet cannot fill, it
// holds the defaults.
bool FlowTable::KeyFromPacket(std::span<const uint8_t> packet, FlowKey* key) {
  *key = FlowKey();
  SpanReader reader(packet);
  uint8_t first = 0;
  if (!reader.PeekU8(&first)) return false;
  // The version is the high nibble of the first byte: 0x45 gives 4, and 0x60 gives 6.
  if (first >> 4 == 4) {
    uint8_t versionIhl = 0, ttl = 0, protocol = 0;
    uint16_t totalLength = 0, fragment = 0;
    std::span<const uint8_t> source, destination;
    if (!(reader.ReadU8(&versionIhl) && reader.Skip(1) && reader.ReadU16BE(&totalLength) &&
          reader.Skip(2) && reader.ReadU16BE(&fragment) && reader.ReadU8(&ttl) &&
          reader.ReadU8(&protocol) && reader.Skip(2) && reader.ReadSpan(4, &source) &&
          reader.ReadSpan(4, &destination)))
      return false;
    // IHL counts 32-bit words: 0x45 gives 5 x 4 = 20 bytes, and the largest value 15 gives 60.
    const size_t headerLength = (versionIhl & 0x0f) * 4u;
    if (headerLength < 20 || headerLength > packet.size()) return false;
    key->family = AF_INET;
    key->protocol = protocol;
    std::memcpy(key->source, source.data(), 4);
    std::memcpy(key->destination, destination.data(), 4);
    // A field of 0x4000 masks to 0 and is not a fragment; 0x2000, or any nonzero offset, is.
    const bool isFragment = (fragment & 0x3fff) != 0;  // more-fragments or an offset
    if (isFragment) return true;
    // The transport header ends where the packet does, or where the IP
    // length says it does if that is sooner.
    size_t end = packet.size();
    // Example: a 1514-byte buffer with totalLength 60 and a 20-byte header gives a 40-byte
    // transport span. A totalLength below the header length is ignored.
    if (totalLength >= headerLength && totalLength < end) end = totalLength;
    ReadPorts(protocol, kIcmp, SpanReader(packet.subspan(headerLength, end - headerLength)), key);
    return true;
  }
  if (first >> 4 == 6) {
    uint8_t next = 0;
    std::span<const uint8_t> source, destination;
    if (!(reader.Skip(6) && reader.ReadU8(&next) && reader.Skip(1) &&
          reader.ReadSpan(16, &source) && reader.ReadSpan(16, &destination)))
      return false;
    key->family = AF_INET6;
    key->protocol = next;
    std::memcpy(key->source, source.data(), 16);
    std::memcpy(key->destination, destination.data(), 16);
    // Ports are read right after the 40-byte fixed header. An extension-header number in next
    // matches none of TCP, UDP or ICMPv6, so its ports stay 0.
    ReadPorts(next, kIcmpV6, SpanReader(reader.Rest()), key);
    return true;
  }
  return false;
}

// Only the destination address, both ports and the protocol feed the hash. Flows that differ only
// in source share a bucket, and Find's full key compare tells them apart.
uint32_t FlowTable::BucketOf(const FlowKey& key) const {
  uint32_t word = 0;
  if (key.family == AF_INET6) {
    for (int i = 0; i < 4; ++i) word ^= WordLE(key.destination + 4 * i);
  } else {
    word = static_cast<uint32_t>(key.destination[0]) << 24 |
           static_cast<uint32_t>(key.destination[1]) << 16 |
           static_cast<uint32_t>(key.destination[2]) << 8 | key.destination[3];
  }
  // Bob Jenkins' lookup2, three-word form.
  uint32_t a = word + 0x9e3779b9u;
  uint32_t b = (static_cast<uint32_t>(key.destinationPort) << 16) + key.sourcePort + 0x9e3779b9u;
  uint32_t c = key.protocol + seed_;
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
  // With 256 buckets, only the low 8 bits of c pick the bucket.
  return c % kBuckets;
}

Flow* FlowTable::Find(uint32_t bucket, const FlowKey& key) const {
  for (Flow* f = buckets_[bucket]; f != nullptr; f = f->next)
    if (f->key == key) return f;
  return nullptr;
}

// Caller holds the stripe. A record with no previous is the bucket head, so the head pointer moves
// instead.
void FlowTable::Unlink(uint32_t bucket, Flow* flow) {
  if (flow->previous != nullptr)
    flow->previous->next = flow->next;
  else
    buckets_[bucket] = flow->next;
  if (flow->next != nullptr) flow->next->previous = flow->previous;
  flow->next = flow->previous = nullptr;
}

// Null when all maxFlows records are in use. count_ rises only on success, so it tracks records
// out of the pool.
Flow* FlowTable::TakeRecord() {
  VQLock lock(&poolLock_);
  Flow* f = freeList_;
  if (f == nullptr) return nullptr;
  freeList_ = f->next;
  count_.fetch_add(1, std::memory_order_relaxed);
  return f;
}

void FlowTable::GiveRecord(Flow* flow) {
  VQLock lock(&poolLock_);
  *flow = Flow();
  flow->next = freeList_;
  freeList_ = flow;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

Flow* FlowTable::GetFlow(std::span<const uint8_t> packet) {
  FlowKey key;
  if (!KeyFromPacket(packet, &key)) {
    errno = EINVAL;
    return nullptr;
  }
  return GetFlow(key);
}

Flow* FlowTable::GetFlow(const FlowKey& key) {
  const uint32_t bucket = BucketOf(key);
  VQMutex& stripe = stripes_[bucket % kStripes].mutex;
  // On both success paths below, the stripe stays locked for the caller until ReleaseFlow.
  stripe.Lock();
  Flow* flow = Find(bucket, key);
  if (flow != nullptr) return flow;
  // The pool lock is taken while this stripe is held, the order the table keeps.
  flow = TakeRecord();
  if (flow == nullptr) {
    stripe.Unlock();
    errno = ENOSPC;
    return nullptr;
  }
  flow->key = key;
  flow->bucket = bucket;
  flow->lastUse = NowSeconds();
  flow->next = buckets_[bucket];
  if (flow->next != nullptr) flow->next->previous = flow;
  buckets_[bucket] = flow;
  return flow;
}

// Null is ignored, so a failed GetFlow result can be passed straight in. flow->bucket picks the
// stripe GetFlow locked.
void FlowTable::ReleaseFlow(Flow* flow) {
  if (flow == nullptr) return;
  flow->lastUse = NowSeconds();
  stripes_[flow->bucket % kStripes].mutex.Unlock();
}

void FlowTable::RemoveFlow(const FlowKey& key) {
  const uint32_t bucket = BucketOf(key);
  VQLock lock(&stripes_[bucket % kStripes].mutex);
  Flow* flow = Find(bucket, key);
  if (flow == nullptr) return;
  Unlink(bucket, flow);
  GiveRecord(flow);
}

void FlowTable::RemoveFlow(std::span<const uint8_t> packet) {
  FlowKey key;
  if (KeyFromPacket(packet, &key)) RemoveFlow(key);
}

void FlowTable::PurgeFlows() {
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    VQLock lock(&stripes_[bucket % kStripes].mutex);
    while (buckets_[bucket] != nullptr) {
      Flow* flow = buckets_[bucket];
      Unlink(bucket, flow);
      GiveRecord(flow);
    }
  }
}

void FlowTable::AgeFlows() {
  const int64_t now = NowSeconds();
  {
    VQLock lock(&sweepLock_);
    // Sweeps only when now reaches lastSweep_ + kSweepSeconds: with lastSweep_ 1000, now 1059
    // returns and now 1060 sweeps. The stamp is moved under sweepLock_, so concurrent callers
    // start at most one sweep.
    if (lastSweep_ + (kSweepSeconds - 1) >= now) return;
    lastSweep_ = now;
  }
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    VQLock lock(&stripes_[bucket % kStripes].mutex);
    Flow* flow = buckets_[bucket];
    while (flow != nullptr) {
      Flow* next = flow->next;
      // With lastUse 1000, the flow is removed at now 1300 and kept at now 1299. next was saved
      // above because Unlink clears flow->next.
      if (flow->lastUse + (kIdleSeconds - 1) < now) {
        Unlink(bucket, flow);
        GiveRecord(flow);
      }
      flow = next;
    }
  }
}

void FlowTable::CollectFlows(const std::function<bool(const FlowKey&)>& match,
                             std::vector<FlowKey>* out) {
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    VQLock lock(&stripes_[bucket % kStripes].mutex);
    for (const Flow* f = buckets_[bucket]; f != nullptr; f = f->next)
      if (match(f->key)) out->push_back(f->key);
  }
}
