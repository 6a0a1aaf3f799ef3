#include "logon/systeminterrogator.h"

#include "common/log.h"

void SystemInterrogator::ReUse() {
  VQLOG(LOG_D, "recur<%u> rslt<%u> cnt<%u>", recurring_, 0u, 0u);
  recurring_ = false;
  equipmentId_.clear();
  deviceSerial_.clear();
}

bool SystemInterrogator::Run() {
  VQLOG(LOG_I, "Si count<%d>", 0);
  return true;
}
