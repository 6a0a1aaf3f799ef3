#include "tunnel/tunnelcbhandler.h"

#include "common/log.h"
#include "common/spanreader.h"

TunnelCBHandler::TunnelCBHandler() {
  for (EventFn& fn : events_) fn = &TunnelCBHandler::HandleNothing;
  events_[STREAM_READ] = &TunnelCBHandler::HandleTunnelCBMessage;
  events_[STREAM_HANGUP] = &TunnelCBHandler::HandleDisconnect;
  events_[STREAM_ERROR] = &TunnelCBHandler::HandleDisconnect;
  events_[STREAM_TIMEOUT] = &TunnelCBHandler::HandleDisconnect;
}

void TunnelCBHandler::HandleEvent(Stream* stream, int32_t event, uint64_t arg) {
  if (event < 0 || event >= STREAM_EVENT_COUNT) return;
  (this->*events_[event])(stream, arg);
}

void TunnelCBHandler::HandleDisconnect(Stream* stream, uint64_t arg) {
  VQLOG(LOG_D, "rv<%#lx>", static_cast<unsigned long>(arg));
  if (stream != nullptr && stream == endB_) StopReading(stream);
}

void TunnelCBHandler::StopReading(Stream* stream) {
  stream->UnMonitor(Stream::kModeReadPending);
  records_.Free();
}

void TunnelCBHandler::HandleTunnelCBMessage(Stream* stream, uint64_t count) {
  if (count < 1) {
    VQLOG(LOG_D, "Zero return[%s]", stream != nullptr ? stream->GetName().c_str() : "");
    if (stream != nullptr && stream == endB_) StopReading(stream);
    return;
  }
  if (stream == nullptr || stream != endB_) return;
  StreamBuf& in = stream->GetReadBuf();
  if (!records_.Append(in.Data(), in.Length())) {
    // Dropping bytes from the middle would desynchronise every later record.
    VQLOG(LOG_E, "record buffer full, dropping<%u>", records_.Length() + in.Length());
    records_.Free();
    in.Clear();
    return;
  }
  in.Clear();
  FrameRecords();
}

void TunnelCBHandler::FrameRecords() {
  while (records_.Length() > kRecordHeaderSize - 1) {
    SpanReader r(records_.View());
    uint8_t call = 0;
    uint32_t option = 0, total = 0;
    if (!(r.ReadU8(&call) && r.ReadU32LE(&option) && r.ReadU32LE(&total))) return;
    if (total < kRecordHeaderSize || total > kMaxRecordSize) {
      // Not a record: nothing after it can be framed reliably.
      VQLOG(LOG_W, "Invalid record len<%u>", total);
      if (endB_ != nullptr) StopReading(endB_);
      records_.Free();
      // End B's own read is on the stack: it must outlive the fault's
      // handling, so the channel is released only later (after the join).
      ++dispatching_;
      HandleChannelFault();
      --dispatching_;
      return;
    }
    if (records_.Length() < total) {
      VQLOG(LOG_D, "Partial Msg, read[%u - %u]", records_.Length(), total);
      return;
    }
    // The record leaves the buffer before it is acted on: the handlers may
    // pump the main loop and read end B again.
    StreamBuf record;
    if (!record.Assign(records_.Data(), total)) return;
    records_.Consume(total);
    std::span<const uint8_t> payload = record.View().subspan(kRecordHeaderSize);
    ++dispatching_;
    switch (call) {
      case CALL_STATE: {
        SpanReader body(payload);
        uint64_t generation = 0;
        if (body.ReadStruct(&generation))
          HandleTunnelReport(static_cast<TunnelState>(static_cast<int32_t>(option)), generation);
        else
          VQLOG(LOG_W, "state record without generation st<%u> len<%u>", option, total);
        break;
      }
      case CALL_ALERT:
        HandleAlert(payload);
        break;
      case CALL_IGNORED:
        break;
      default:
        VQLOG(LOG_D, "Uknown cl<%u>", call);
        break;
    }
    --dispatching_;
  }
}
