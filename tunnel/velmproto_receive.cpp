// VelmProto's receive path: the messages read from the TLS stream are
// framed by their headers, extended messages are reassembled from their
// fragments, and each message accepted in the current state goes to its
// handler in place.
#include <algorithm>
#include <cinttypes>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqclock.h"
#include "tunnel/tunnelhost.h"
#include "tunnel/velmproto.h"

namespace {

struct TPHeader {
  uint8_t first = 0;
  uint8_t type = 0;
  uint16_t length = 0;
};

bool ReadHeader(SpanReader& r, TPHeader* h) {
  return r.ReadU8(&h->first) && r.ReadU8(&h->type) && r.ReadU16BE(&h->length);
}

}  // namespace

bool VelmProto::IsTPHdrValid(const uint8_t* hdr) {
  SpanReader r(hdr, kTPHeaderSize);
  TPHeader h;
  ReadHeader(r, &h);
  if (h.length < kTPHeaderSize) {
    VQLOG(LOG_W, "Invalid TPHdr hdrLen<%u>", h.length);
    return false;
  }
  if (TPVersionOf(h.first) != kTPVersion) {
    VQLOG(LOG_W, "Invalid TPHdr version<%u>", TPVersionOf(h.first));
    return false;
  }
  if (h.type >= kMsgTypeCount) {
    VQLOG(LOG_W, "Invalid TPHdr type<%u>", h.type);
    return false;
  }
  return true;
}

void VelmProto::ResetFraming() {
  recvBuf_.Free();
  deferred_.Free();
  // The old connection's bytes mean nothing now; its buffer must not stay
  // paused either.
  ResumePausedRead();
  reassembly_.clear();
  ++framingGeneration_;
}

bool VelmProto::Dispatch(std::span<const uint8_t> msg) {
  uint8_t type = msg[1];
  if (!IsAccepted(GetState(), type)) return false;
  const Handler handler = kHandlers[type];
  (this->*handler)(msg);
  return true;
}

bool VelmProto::Receive(StreamBuf& in) {
  // A nested poll pass inside a handler (the ESP start) may deliver more
  // bytes: they wait until the messages in hand are done, so the buffer the
  // handler reads from never moves under it.
  // A read shows that the appliance sends, not that it reads: while our
  // bytes wait in the TLS queue it counts no later than the last time some
  // left, so a peer that sends without reading meets the stale rule too.
  const int64_t now = NowSeconds();
  const int64_t seen = host_->GetSslQueued() == 0 ? now : std::min(now, lastSslWritten_);
  lastActivity_ = std::max(lastActivity_, seen);
  lastStaleCheck_ = std::max(lastStaleCheck_, seen);
  const bool pause =
      inReceive_ && (pausedIn_ == &in || (pausedIn_ == nullptr &&
                                          deferred_.Length() + in.Length() > kMaxDeferred));
  if (pause) {
    // Enough waits already: these bytes stay in the stream's buffer, which
    // stops its reads until the message in hand is done.
    if (pausedIn_ == nullptr) VQLOG(LOG_D, "nested reads paused held<%u>", deferred_.Length());
    pausedIn_ = &in;
    in.SetClearAfterUse(false);
    return true;
  }
  StreamBuf& target = inReceive_ ? deferred_ : recvBuf_;
  bool taken = target.Append(in.Data(), in.Length());
  in.Clear();
  in.SetClearAfterUse(true);
  if (!taken) {
    VQLOG(LOG_W, "cannot keep read bytes, disconnecting");
    ResetFraming();
    return false;
  }
  if (inReceive_) return true;

  inReceive_ = true;
  bool ok = true;
  const uint64_t generation = framingGeneration_;
  for (;;) {
    uint32_t pos = 0;
    while (ok && recvBuf_.Length() - pos >= kTPHeaderSize) {
      SpanReader r(recvBuf_.View().subspan(pos));
      TPHeader h;
      ReadHeader(r, &h);
      if (!IsTPHdrValid(recvBuf_.Data() + pos)) {
        // Only the header: the bytes after it may hold key material.
        VQLOG(LOG_D, "InvalidTpHdr");
        if (Logger::IsOn(LOG_D)) Logger::Instance().DumpHex(recvBuf_.Data() + pos, kTPHeaderSize);
        ok = false;
        break;
      }
      uint32_t remaining = recvBuf_.Length() - pos;
      if (remaining < h.length) {
        VQLOG(LOG_D, "Partial Msg, read<%u> actLen<%u>", remaining, h.length);
        break;
      }
      std::span<const uint8_t> msg = recvBuf_.View().subspan(pos, h.length);
      if (TPFlagsOf(h.first) & kTPFlagExtended) {
        ok = ReceiveExtended(msg);
      } else if (!Dispatch(msg)) {
        VQLOG(LOG_W, "Invalid Msg[%s] - State[%s]", MsgTypeName(h.type),
              ProtoStateName(GetState()));
      }
      // A handler that started a new connection has emptied the buffers.
      if (framingGeneration_ != generation) break;
      pos += h.length;
    }
    if (!ok || framingGeneration_ != generation) break;
    recvBuf_.Consume(pos);
    if (deferred_.IsEmpty() && pausedIn_ == nullptr) break;
    if (!recvBuf_.Append(deferred_.Data(), deferred_.Length())) {
      ok = false;
      break;
    }
    deferred_.Clear();
    // The paused bytes came after the deferred ones; the stream reads again.
    if (pausedIn_ != nullptr && !recvBuf_.Append(pausedIn_->Data(), pausedIn_->Length())) {
      ok = false;
      break;
    }
    ResumePausedRead();
  }
  inReceive_ = false;
  if (!ok) {
    ResetFraming();
  } else if (pausedIn_ != nullptr) {
    // A handler started a new connection and its first bytes were paused:
    // they lead the next read's.
    ok = recvBuf_.Append(pausedIn_->Data(), pausedIn_->Length());
    ResumePausedRead();
  }
  return ok;
}

void VelmProto::ResumePausedRead() {
  if (pausedIn_ == nullptr) return;
  pausedIn_->Clear();
  pausedIn_->SetClearAfterUse(true);
  pausedIn_ = nullptr;
}

bool VelmProto::ReceiveExtended(std::span<const uint8_t> fragment) {
  SpanReader r(fragment);
  TPHeader h;
  uint8_t unused = 0, first = 0;
  uint16_t msgId = 0;
  uint32_t extSize = 0;
  if (!ReadHeader(r, &h) || !r.ReadU8(&unused) || !r.ReadU8(&first) || !r.ReadU16BE(&msgId) ||
      !r.ReadU32BE(&extSize)) {
    VQLOG(LOG_W, "short fragment len<%zu>", fragment.size());
    return false;
  }
  const bool isFirst = first == kTPFirstFragment;
  const uint64_t total = uint64_t{extSize} + kTPExtHeaderSize;
  VQLOG(LOG_D, "First:<%u> msgid<%u> pktLen<%u> extSize<%u> totSize<%" PRIu64 "> dataSize<%u>",
        isFirst ? 1u : 0u, msgId, h.length, extSize, total, h.length - kTPExtHeaderSize);
  std::span<const uint8_t> data = r.Rest();

  StreamBuf* buf = nullptr;
  uint64_t expected = 0;
  if (isFirst) {
    if (extSize > kMaxExtSize || fragment.size() > total) {
      VQLOG(LOG_W, "msgid<%u> extSize<%u> refused for fragment<%zu>", msgId, extSize,
            fragment.size());
      return false;
    }
    if (reassembly_.size() >= kMaxReassembly && reassembly_.count(msgId) == 0) {
      VQLOG(LOG_W, "msgid<%u> refused: %zu messages in reassembly", msgId, reassembly_.size());
      return false;
    }
    auto fresh = std::make_unique<StreamBuf>();
    if (!fresh->Reserve(total) || !fresh->Assign(fragment.data(), fragment.size())) return false;
    buf = fresh.get();
    reassembly_[msgId] = std::move(fresh);
    expected = total;
  } else {
    auto it = reassembly_.find(msgId);
    if (it == reassembly_.end()) {
      VQLOG(LOG_W, "Invalid msgid<%u>, No Start", msgId);
      return false;
    }
    buf = it->second.get();
    SpanReader head(buf->View());
    uint32_t announced = 0;
    head.Skip(8);
    head.ReadU32BE(&announced);
    expected = uint64_t{announced} + kTPExtHeaderSize;
    if (buf->Length() + data.size() > expected) {
      VQLOG(LOG_W, "msgid<%u> fragment overruns extSize<%u>", msgId, announced);
      return false;
    }
    if (!buf->Append(data.data(), data.size())) return false;
  }
  if (buf->Length() < expected) return true;

  // Taken out of the map first: the handler may start a new connection,
  // which empties the map.
  auto it = reassembly_.find(msgId);
  std::unique_ptr<StreamBuf> whole = std::move(it->second);
  reassembly_.erase(it);
  if (!Dispatch(whole->View())) {
    VQLOG(LOG_W, "Invalid Msg[%s] - State[%s]", MsgTypeName(whole->Data()[1]),
          ProtoStateName(GetState()));
  }
  VQLOG(LOG_D, "msgid<%u> complete", msgId);
  return true;
}
