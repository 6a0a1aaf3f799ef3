// The record of one failure the user must learn about: the session
// controller keeps one (type 2), the tunnel session and the tunnel protocol
// one each (type 4). It reaches the user interface in an Error message or
// nested in the Disconnect notice.
#pragma once

#include <cstdint>
#include <string>

struct ErrorRecord {
  static constexpr uint32_t kTypeSession = 2;
  static constexpr uint32_t kTypeTunnel = 4;

  explicit ErrorRecord(uint32_t recordType = kTypeSession) : type(recordType) {}

  // An error is held when any code is set; the type and the text do not count.
  bool HasError() const { return eCode != 0 || exCode != 0 || sCode != 0; }
  // Empties the codes and the text; the type stays.
  void Clear() {
    eCode = exCode = sCode = 0;
    message.clear();
  }
  // "type<%u> eCode<%d> exCode<%d> sCode<%d> message<%s>" at level D.
  void Log() const;

  uint32_t type;
  int32_t eCode = 0;
  int32_t exCode = 0;
  int32_t sCode = 0;
  std::string message;
};
