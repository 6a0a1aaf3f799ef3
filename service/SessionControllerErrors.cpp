// Errors to the user: the Error message, the Disconnect notice around it, and
// the rule of at most one Error per IPC message.
#include "common/log.h"
#include "common/streambuf.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"

bool CreateErrorMsg(StreamBuf* out, const ErrorRecord& record) {
  IpcElementList elements;
  elements.AddByte(1, static_cast<uint8_t>(record.type));
  elements.AddS32(2, record.eCode);
  elements.AddS32(3, record.exCode);
  elements.AddS32(4, record.sCode);
  elements.AddText(5, record.message);
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::Error, 0, elements);
}

bool CreateDisconnectMsg(StreamBuf* out, const ErrorRecord& record) {
  StreamBuf nested;
  if (!CreateErrorMsg(&nested, record)) return false;
  IpcElementList elements;
  elements.AddBytes(2, nested.View());
  return BuildIpcMessage(out, kIpcVersionAnswer, IpcType::Disconnect, 0, elements);
}

void SessionController::SendIPCErrorMsg(const char* text) {
  VQLOG(LOG_I, "%s state<%u> eCode<%u> es<%u>", text, static_cast<uint32_t>(state_),
        static_cast<uint32_t>(error_.eCode), errorSent_);
  error_.Log();
  // Before Init the user interface is not known to speak this protocol.
  if (state_ == SessionState::UNKNOWN || errorSent_) return;
  if (!error_.HasError()) error_.eCode = ECODE_FAILED;
  StreamBuf message;
  if (!CreateErrorMsg(&message, error_)) return;  // kept for a later report
  errorSent_ = sender_->Send(message.View());
  error_.Clear();
}
