// The simulator's resumption peer: plays the appliance's side of a
// connection that opens with RESUME_REQ. It checks the request against what
// the last connection agreed (its form for the version, its length, the
// session token), asks for the client's flows (FLOW_DUMP_REQ) and checks the
// answer's records, may hand out new ESP keys, and confirms with RESUME_ACK.
//
// Scenario lines (all optional):
//   resume refuse REASON      answer SHUTDOWN with REASON instead
//   resume no-flow-dump       skip FLOW_DUMP_REQ
//   resume esp                run the ESP_CONFIG step before RESUME_ACK
//                             (only when the last connection had ESP)
//   resume withhold-ack       never send RESUME_ACK: hold the connection
//                             until the client ends it
// Every call comes from the server's one thread.
#pragma once

#include <memory>
#include <string>

#include "tools/appliance/hooks.h"

namespace appliance {

// The peer for the run; nullptr with error set for a bad "resume" line.
std::unique_ptr<ResumeHook> MakeResumePeer(const HookContext& ctx, std::string* error);

}  // namespace appliance
