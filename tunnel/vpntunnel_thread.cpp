// The tunnel thread "TunSession": its body and loop, the control channel's
// end A, the state records, the stream dispatch under the tunnel lock, the
// readers by descriptor and the closes deferred until a dispatch returns.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/vqpoller.h"
#include "tunnel/vpntunnel.h"

int64_t VpnTunnel::StartTunSession(void* self) {
  VQLOG(LOG_I, "Starting TunThrd[%#lx]", static_cast<unsigned long>(pthread_self()));
  static_cast<VpnTunnel*>(self)->StartTunnel();
  return 0;
}

void VpnTunnel::EndTunSession(void* self) {
  auto* tunnel = static_cast<VpnTunnel*>(self);
  tunnel->initialised_.store(false);
  tunnel->ended_.store(true);
  tunnel->wait_.Broadcast();
  VQLOG(LOG_I, "Ending TunThrd[%#lx]", static_cast<unsigned long>(pthread_self()));
}

void VpnTunnel::StartTunnel() {
  // The pair was made by Initialize before this thread started.
  if (endA_ == nullptr || !endA_->Connect(kConnectTimeoutSec, nullptr, 0)) {
    VQLOG(LOG_W, "TUNLIPC Connect, Failed");
  } else if (initialised_.load()) {
    Run();
  }
  CleanUpRun();
}

void VpnTunnel::Run() {
  VQLOG(LOG_D, "Running...");
  running_.store(true);
  VQPoller* poller = GetPoller();
  poller->SetOwner(pthread_self());
  int rv = 0;
  while (running_.load() && !VQThread::IsStopRequested()) {
    rv = poller->DoPoll(kPollMs);
    if (tls_ != nullptr) tls_->GetStream()->Uncork();
    EndPassEsp();
    if (rv == 0) continue;
    if (rv == EINTR && running_.load()) {
      VQLOG(LOG_D, "INTR, Continuing...");
      continue;
    }
    break;
  }
  poller->SetOwner(0);
  VQLOG(LOG_D, "Done r[%d]<%s>", running_.load() ? 1 : 0, strerror(rv));
}

void VpnTunnel::EndPassEsp() {
  // Under the tunnel lock: the main thread may stop the channel meanwhile.
  VQLock hold(&lock_);
  if (proto_.GetEsp().IsCorked()) proto_.GetEsp().Uncork();
}

void VpnTunnel::CleanUpRun() {
  VQLock hold(&lock_);
  CloseConnections(true);
  // Nothing of a run outlives it: the TLS layer may be shut down once the
  // session has ended its thread.
  ReleaseTransport(&tls_);
  ReleaseTransport(&esp_);
  connectedProxy_ = {};
  deferredDelete_.clear();
  // A restart whose records were never handled has nothing left to
  // supersede: the end of the run is news of the current generation.
  restartsSeen_.store(restartsAsked_.load());
  // The run ends in DISCONNECTED, so that the owner learns of the end and the
  // next run's INIT is a change.
  if (!IsState(TunnelState::UNKNOWN) && !IsState(TunnelState::DISCONNECTED))
    SetState(TunnelState::DISCONNECTED);
  if (endA_ != nullptr) {
    Socket* a = endA_->GetStream();
    RemoveReader(a);
    a->Close();
  }
  channel_.Free();
  recordsHeld_ = false;
  running_.store(false);
  initialised_.store(false);
  wait_.Broadcast();
}

void VpnTunnel::DisposeTunnel(uint8_t call) {
  VQLOG(LOG_D, "Disposing...cl[%u]", call);
  running_.store(false);
}

void VpnTunnel::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  if (event < 0 || event >= STREAM_EVENT_COUNT) return;
  Dispatch(stream, events_[static_cast<size_t>(event)], arg);
}

void VpnTunnel::Dispatch(Stream* stream, EventFn handler, uint64_t arg) {
  VQLock hold(&lock_);
  ++lockDepth_;
  dispatching_.push_back(stream);
  if (IsSupersededStream(stream)) {
    // The restart's close would end it: nothing of it acts any more.
    VQLOG(LOG_D, "strm<%s> event of a restarted connection: closed", stream->GetName().c_str());
    CloseStream(stream);
  } else {
    (this->*handler)(stream, arg);
  }
  dispatching_.pop_back();
  --lockDepth_;
  RunDeferred();
  if (dispatching_.empty()) HandleHeldRecords();
}

void VpnTunnel::HandleHeldRecords() {
  // As a read of end A would: the restart runs from the loop's own level,
  // not inside the dispatch it superseded.
  while (recordsHeld_ && endA_ != nullptr) {
    recordsHeld_ = false;
    ++lockDepth_;
    dispatching_.push_back(endA_->GetStream());
    HandleRecords();
    dispatching_.pop_back();
    --lockDepth_;
    RunDeferred();
  }
}

void VpnTunnel::RunDeferred() {
  // Errors of packet writes are reported after the write's caller returned.
  while (!deferredErrors_.empty() && dispatching_.empty()) {
    const DeferredError d = deferredErrors_.front();
    deferredErrors_.erase(deferredErrors_.begin());
    if (d.stream->GetFD() < 0) continue;
    Dispatch(d.stream, d.ownSend ? &VpnTunnel::HandleSendError : &VpnTunnel::HandleError,
             static_cast<uint64_t>(d.error));
  }
  for (size_t i = 0; i < deferredClose_.size();) {
    Stream* s = deferredClose_[i];
    bool busy = false;
    for (Stream* d : dispatching_) busy |= d == s;
    if (busy) {
      ++i;
      continue;
    }
    deferredClose_.erase(deferredClose_.begin() + static_cast<long>(i));
    s->Close();
  }
  if (dispatching_.empty() && deferredClose_.empty()) deferredDelete_.clear();
}

void VpnTunnel::AddReader(Stream* stream, ReaderFn fn) {
  if (stream->GetFD() >= 0) readers_[stream->GetFD()] = Reader{stream, fn};
}

void VpnTunnel::RemoveReader(Stream* stream) {
  // By the stream, not only its descriptor: one closed elsewhere has lost the
  // number it was registered under.
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->second.stream == stream)
      it = readers_.erase(it);
    else
      ++it;
  }
}

void VpnTunnel::SetTlsFd(int fd) {
  VQLock hold(&wakeLock_);
  tlsFd_ = fd;
}

void VpnTunnel::WakeTls() {
  VQLock hold(&wakeLock_);
  if (tlsFd_ >= 0) {
    VQLOG(LOG_D, "fd<%d>", tlsFd_);
    shutdown(tlsFd_, SHUT_RDWR);
  }
}

void VpnTunnel::CloseStream(Stream* stream) {
  if (stream == nullptr) return;
  if (tls_ != nullptr && stream == tls_->GetStream()) SetTlsFd(-1);
  RemoveReader(stream);
  for (Stream* d : dispatching_) {
    if (d != stream) continue;
    // Its reads stop now; the descriptor goes once the dispatch returns, so
    // that no later event of this dispatch reaches a closed stream.
    stream->UnMonitor(Stream::kModeReadPending);
    for (Stream* c : deferredClose_)
      if (c == stream) return;
    deferredClose_.push_back(stream);
    return;
  }
  stream->Close();
}

void VpnTunnel::ReleaseTransport(std::unique_ptr<Transport>* transport) {
  if (*transport == nullptr) return;
  if (transport == &tls_) SetTlsFd(-1);
  Socket* s = (*transport)->GetStream();
  CloseStream(s);
  bool busy = false;
  for (Stream* c : deferredClose_) busy |= c == s;
  if (busy)
    deferredDelete_.push_back(std::move(*transport));
  else
    transport->reset();
}

void VpnTunnel::CloseConnections(bool closeTun) {
  if (tls_ != nullptr) CloseStream(tls_->GetStream());
  if (esp_ != nullptr) CloseStream(esp_->GetStream());
  if (closeTun) CloseTunnel();
}

void VpnTunnel::CloseTunnel() {
  VQLOG(LOG_D, "Closing TunFd<%d> size<%u>", tun_.GetFD(), static_cast<uint32_t>(readers_.size()));
  RemoveReader(&tun_);
  interface_.IffDown();
  if (tun_.GetFD() >= 0) CloseStream(&tun_);
}

bool VpnTunnel::TunnelReceiveMessage(Stream*, StreamBuf& in) {
  if (!channel_.Append(in.Data(), in.Length())) {
    VQLOG(LOG_E, "channel buffer full<%u>", channel_.Length());
    return false;
  }
  in.Clear();
  in.SetClearAfterUse(true);
  // A nested poll (a question's read, the ESP probes, the PAC download)
  // inside a dispatch that a restart superseded: the records wait until
  // that dispatch has returned, so that the restart's connection is never
  // made inside it.
  if (dispatching_.size() > 1 && IsSuperseded()) {
    if (!recordsHeld_) VQLOG(LOG_D, "records held<%u>: restart pending", channel_.Length());
    recordsHeld_ = true;
    return true;
  }
  HandleRecords();
  return true;
}

void VpnTunnel::HandleRecords() {
  while (channel_.Length() >= kRecordHeaderSize) {
    SpanReader r(channel_.View());
    uint8_t call = 0;
    uint32_t option = 0, total = 0;
    if (!(r.ReadU8(&call) && r.ReadU32LE(&option) && r.ReadU32LE(&total))) break;
    if (total < kRecordHeaderSize || total > kMaxRecordSize) {
      // Nothing after a broken length can be framed: the channel is closed
      // and the run ends.
      VQLOG(LOG_W, "Invalid record call[%u] len[%u]", call, total);
      channel_.Free();
      if (endA_ != nullptr) {
        // Reading stops now; the end itself stays open until the run's
        // clean-up has told the owner.
        RemoveReader(endA_->GetStream());
        endA_->GetStream()->UnMonitor(Stream::kModeReadPending);
      }
      DisposeTunnel(call);
      return;
    }
    if (total > channel_.Length()) {
      VQLOG(LOG_D, "Partial Msg, read[%u - call[%u] opt[%u] len[%u]", channel_.Length(), call,
            option, total);
      break;
    }
    channel_.Consume(total);
    HandleRecord(call, option);
  }
}

void VpnTunnel::HandleRecord(uint8_t call, uint32_t option) {
  switch (call) {
    case CALL_INIT:
      SetState(TunnelState::INIT);
      wait_.Broadcast();
      break;
    case CALL_CONNECT:
      Connect(static_cast<int>(option));
      break;
    case CALL_SET_STATE:
      SetState(static_cast<TunnelState>(static_cast<int32_t>(option)));
      break;
    case CALL_CONTINUE:
      ContinueTunnel(static_cast<TunnelState>(static_cast<int32_t>(option)));
      break;
    case CALL_DEVICE_SLEEP:
      proto_.SendDeviceSleep();
      break;
    case CALL_CLOSE:
      if ((option & kCloseRestart) != 0) restartsSeen_.fetch_add(1);
      CloseConnections((option & kCloseTun) != 0);
      break;
    case CALL_STOP:
      StopTunnel(option == 1);
      break;
    default:
      DisposeTunnel(call);
      break;
  }
}

void VpnTunnel::SetState(TunnelState state) {
  const int32_t now = state_.load();
  const int32_t next = static_cast<int32_t>(state);
  VQLOG(LOG_D, "[%s -> %s]", TunnelStateName(now), TunnelStateName(next));
  if (state == TunnelState::UNKNOWN || next == now) return;
  // Values outside the list are not states: nothing is stored or reported.
  if (next < 0 || next > static_cast<int32_t>(TunnelState::DISCONNECTED)) return;
  state_.store(next);
  WriteStateRecord(state);
}

bool VpnTunnel::WriteStateRecord(TunnelState state) {
  const uint64_t generation = restartsSeen_.load();
  uint8_t payload[sizeof(generation)];
  std::memcpy(payload, &generation, sizeof(generation));
  return WriteOwnerRecord(TunnelCBHandler::CALL_STATE, static_cast<uint32_t>(state), payload);
}

bool VpnTunnel::WriteOwnerRecord(uint8_t call, uint32_t option, std::span<const uint8_t> payload) {
  Socket* a = endA_ != nullptr ? endA_->GetStream() : nullptr;
  if (a == nullptr || a->GetFD() < 0) {
    VQLOG(LOG_D, "Invalid trans[%#lx] call[%u] opt[%u] len[%u] in[%u]",
          reinterpret_cast<unsigned long>(a), call, option, static_cast<uint32_t>(payload.size()),
          initialised_.load());
    return false;
  }
  // One write of the whole record, so the owner never sees half of one.
  StreamBuf record;
  const uint32_t total = kRecordHeaderSize + static_cast<uint32_t>(payload.size());
  uint8_t header[kRecordHeaderSize];
  header[0] = call;
  std::memcpy(header + 1, &option, 4);
  std::memcpy(header + 5, &total, 4);
  if (!record.Reserve(total) || !record.Append(header, sizeof(header)) ||
      !record.Append(payload.data(), payload.size()))
    return false;
  return a->Write(record.Data(), record.Length(), 0, 0) >= 0;
}

void VpnTunnel::DispatchAlert(const uint8_t* message, uint32_t length) {
  // The caller's length, not the one in the message's header: a message put
  // together from fragments is longer than its first header says.
  if (message == nullptr || length + kRecordHeaderSize > kMaxRecordSize) {
    VQLOG(LOG_W, "alert dropped len[%u]", length);
    return;
  }
  WriteOwnerRecord(TunnelCBHandler::CALL_ALERT, static_cast<uint32_t>(state_.load()),
                   std::span<const uint8_t>(message, length));
}

bool VpnTunnel::PostDisconnected() {
  return DispatchCall(CALL_SET_STATE, static_cast<uint32_t>(TunnelState::DISCONNECTED));
}
