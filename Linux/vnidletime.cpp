/*
 * Wraps one evdev idle-time source. Open keeps the source only when the source's own Open
 * succeeds, and GetIdleTime answers 0 until then.
 */
#include "Linux/vnidletime.h"

#include "common/log.h"

VnIdleTime::~VnIdleTime() { Close(); }

bool VnIdleTime::Open() {
  if (open_) return true;
  auto source = std::make_unique<VnEvdevIdleTime>();
  if (!source->Open()) return false;
  source_ = std::move(source);
  open_ = true;
  VQLOG(LOG_D, "Using evdev");
  return true;
}

int64_t VnIdleTime::GetIdleTime() {
  if (!open_ || !source_) return 0;
  return source_->GetIdleTime();
}

void VnIdleTime::Close() {
  if (source_) source_->Close();
  source_.reset();
  open_ = false;
}
