// The endpoint-interrogation exchange with the user interface: reading a
// DoSi request into the interrogator and building the answer.
//
// Request: 1 recurring (byte, 1 = recurring), 2 number of rules (byte),
// 3 list of rule texts (each entry's value is one rule).
// Answer (type 9, version 0x11, IpcID 0): 1 recurring, 4 effective user id
// is 0, 5 home directory, 6 "/", 7 equipment id, 8 device serial, 2 number
// of rules (low 8 bits), 3 one list per rule: 1 type, 2 name, 3 ID,
// 4 parameter, 5 result, 6 evaluated, 7 number of sub-results, 8 the
// sub-results as texts. Main thread only.
#pragma once

#include <cstdint>
#include <span>

class StreamBuf;
class SystemInterrogator;

// Empties the interrogator and fills it from the request and the machine
// facts. Rules beyond the stated count, or outside the list, are not read.
void ReadInterrogationRequest(std::span<const uint8_t> message, SystemInterrogator* interrogator);
// Appends the answer to out; false (nothing appended) when it cannot grow.
bool CreateDoSiResultMsg(StreamBuf* out, const SystemInterrogator& interrogator);
