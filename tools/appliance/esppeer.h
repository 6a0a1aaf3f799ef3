// The simulator's ESP peer: the appliance's end of the ESP-over-UDP data
// channel. It binds a UDP socket on the listen address and the scenario's
// ESP port, takes the keys of the ESP_CONFIG the session sent, answers the
// client's NAT and MTU probes, opens the client's datagrams (packets go to
// the resources) and seals packets from the resources for the client. As an
// appliance does, it takes every echo request it answers for the client's
// MTU probe: one shorter than any ESP MTU is a violation, and so are the
// client's packets longer than the last probe answered (told once, counted
// in esp-stats).
//
// Scenario lines for it (first word "esp-peer"); the peer plays only when
// the scenario grants ESP and has at least one of them:
//   esp-peer on            the peer with its defaults
//   esp-peer echo-max N    echo requests longer than N bytes go unanswered
//                          (a path that carries less than the ESP MTU)
//   esp-peer no-nat        NAT probes go unanswered
//   esp-peer mute-after N  after N data packets from the client the peer
//                          neither reads nor sends (ESP lost mid-transfer)
//   esp-peer close-after N after N data packets from the client the peer
//                          closes its UDP port (the host refuses what follows)
//   esp-peer mtu N         after the first data packet, send the client an
//                          MTU control message of N
// Event lines: "esp-peer listening port=N", "esp-nat-probe type=T",
// "esp-echo len=N answered=0|1", "esp-keepalive", "esp-drop why=W",
// "esp-muted", "esp-closed", "esp-mtu-sent mtu=N", and at the end of a connection
// "esp-stats in=N out=N keepalives=N drops=N above-mtu=N".
//
// Single-threaded: every call comes from the server's thread.
#pragma once

#include <memory>
#include <string>

#include "tools/appliance/hooks.h"

namespace appliance {

// nullptr without *error when the scenario does not grant ESP or has no
// "esp-peer" line; nullptr with
// *error on a bad "esp-peer" line or a socket that cannot be bound.
std::unique_ptr<EspHook> MakeEspPeer(const HookContext& ctx, std::string* error);

}  // namespace appliance
