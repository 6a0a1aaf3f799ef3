// The flows the tunnel thread has seen: one record per direction of a
// connection (protocol, both addresses and ports; for ICMP and ICMPv6 the
// message type and its counterpart type), with the compressor's per-flow
// state and the time of last use.
//
// 256 buckets, each guarded by one of 4 recursive stripes (bucket mod 4).
// GetFlow answers a record with its stripe held; the caller reads or changes
// the record's compression state and hands it back with ReleaseFlow exactly
// once, keeping no pointer afterwards. Records come from a pool made with the
// table, so the packet path never allocates, and their number is capped.
//
// Threads: any thread; each bucket is read and changed only under its stripe.
// Lock order: a stripe before the pool lock, and before the compressor's mutex.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/vqthread.h"

// The compressor's decision state for one flow.
struct FlowCompState {
  uint8_t on = 1;
  uint32_t skipped = 0;
  uint32_t interval = 4;
  uint32_t good = 0;
  uint32_t bad = 0;
  uint32_t trials = 0;
};

// What makes two packets one flow. Directional: the reply of a connection is
// another key unless the caller swaps the endpoints.
struct FlowKey {
  uint8_t protocol = 0;
  sa_family_t family = AF_UNSPEC;  // AF_INET or AF_INET6, both endpoints
  uint8_t source[16] = {};         // 4 bytes used for AF_INET, the rest 0
  uint8_t destination[16] = {};
  // TCP and UDP: the port's two bytes as in the packet. ICMP and ICMPv6: the
  // type, and the counterpart type. IPv4 fragments and other protocols: 0.
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;

  bool operator==(const FlowKey& other) const;
};

struct Flow {
  Flow* next = nullptr;
  Flow* previous = nullptr;
  FlowKey key;
  FlowCompState comp;
  int64_t lastUse = 0;  // monotonic seconds
  uint32_t bucket = 0;  // where the key hashes to
};

class FlowTable {
 public:
  static constexpr uint32_t kBuckets = 256;
  static constexpr uint32_t kStripes = 4;
  static constexpr uint32_t kDefaultMaxFlows = 4096;
  static constexpr int64_t kIdleSeconds = 300;  // a flow unused this long goes
  static constexpr int64_t kSweepSeconds = 60;  // at most one ageing sweep per this

  // seed 0 takes one from random(). maxFlows records are made now.
  explicit FlowTable(uint32_t maxFlows = kDefaultMaxFlows, uint32_t seed = 0);
  ~FlowTable();
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // The key of a whole IPv4 or IPv6 packet. False when the packet has no
  // complete IP header (IPv4: at least 20 bytes, IHL >= 5 and IHL x 4 within
  // the packet; IPv6: 40 bytes). Ports come from behind the IPv4 header's own
  // length; a transport header cut short gives ports 0, and so does every
  // IPv4 fragment, so that all fragments of a datagram share one flow.
  // IPv6 extension headers are not walked.
  static bool KeyFromPacket(std::span<const uint8_t> packet, FlowKey* key);

  // Finds or adds the flow; answers it with its stripe held, or null with
  // errno EINVAL (no IP header) or ENOSPC (table full, no stripe held).
  Flow* GetFlow(std::span<const uint8_t> packet);
  Flow* GetFlow(const FlowKey& key);
  // Marks the flow used now and releases its stripe.
  void ReleaseFlow(Flow* flow);
  // Removes the flow of the key (or the packet) when there is one.
  void RemoveFlow(const FlowKey& key);
  void RemoveFlow(std::span<const uint8_t> packet);
  // Removes every flow.
  void PurgeFlows();
  // Removes flows idle for kIdleSeconds or more; runs at most once per
  // kSweepSeconds, on the monotonic clock of VQClock.
  void AgeFlows();

  // Appends a copy of the key of every flow that match accepts, buckets in
  // order, each walked under its stripe. match must not call the table.
  void CollectFlows(const std::function<bool(const FlowKey&)>& match, std::vector<FlowKey>* out);

  uint32_t GetFlowCount() const { return count_.load(std::memory_order_relaxed); }
  uint32_t GetMaxFlows() const { return maxFlows_; }
  // Bucket of a key (the seeded lookup2 hash mod 256).
  uint32_t BucketOf(const FlowKey& key) const;

 private:
  static int64_t NowSeconds();
  Flow* Find(uint32_t bucket, const FlowKey& key) const;
  void Unlink(uint32_t bucket, Flow* flow);
  Flow* TakeRecord();
  void GiveRecord(Flow* flow);

  const uint32_t seed_;
  const uint32_t maxFlows_;
  int64_t lastSweep_;
  VQMutex sweepLock_;
  Flow* buckets_[kBuckets] = {};
  // One cache line each, so that threads on different stripes do not
  // contend for one line.
  struct alignas(64) Stripe {
    VQMutex mutex;
  };
  Stripe stripes_[kStripes];
  std::unique_ptr<Flow[]> pool_;
  Flow* freeList_ = nullptr;
  VQMutex poolLock_;
  std::atomic<uint32_t> count_{0};
};
