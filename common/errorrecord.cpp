/*
 * Writes an error record's type, codes and text to the debug log.
 */
#include "common/errorrecord.h"

#include "common/log.h"

void ErrorRecord::Log() const {
  VQLOG(LOG_D, "type<%u> eCode<%d> exCode<%d> sCode<%d> message<%s>", type, eCode, exCode, sCode,
        message.c_str());
}
