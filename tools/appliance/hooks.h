// Where the simulator's optional peers plug into a connection: the ESP peer
// (a UDP data channel keyed by the ESP_CONFIG the session sent) and the
// resumption peer (a connection that starts with RESUME_REQ).
//
// A peer is made once per program run by its factory (MakeEspPeer in
// tools/appliance/esppeer.h, MakeResumePeer in tools/appliance/resumepeer.h;
// main.cpp calls each when its header exists) and outlives the connections.
// Every call comes from the server's one thread; no locking is needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/appliance/report.h"
#include "tools/appliance/scenario.h"
#include "tools/appliance/wire.h"

namespace appliance {

struct SessionStore;

// What a peer's factory is given.
struct HookContext {
  const Scenario& scenario;  // hookLines holds the lines meant for the peers
  const std::string& listen;  // the address the TLS side listens on
  Report& report;
};

// Takes IP packets towards the resources (the tun device of the data plane).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // One whole IP packet from the client; false when it was dropped.
  virtual bool ToResources(std::span<const uint8_t> packet) = 0;
};

class EspHook {
 public:
  virtual ~EspHook() = default;
  // The session sent ESP_CONFIG with these fields and this key material and
  // the client acknowledged it (acked false: NACK; the peer stays idle).
  // v11: the negotiated protocol is 1.1. The key is wiped after the call.
  virtual void Configured(const EspSpec& desc, std::span<const uint8_t> key, bool v11, bool acked) = 0;
  // ESP_CONFIG with these fields and key has just been sent; the client's
  // probes may come before its answer (Fd() is polled from here on).
  virtual void Offered(const EspSpec& desc, std::span<const uint8_t> key, bool v11) {
    (void)desc, (void)key, (void)v11;
  }
  // The UDP descriptor the session polls (in every wait once ESP_CONFIG was
  // offered); -1 for none.
  virtual int Fd() const = 0;
  // Fd() is readable: receive what is there (bounded: at most one batch);
  // decrypted packets go to sink.
  virtual void OnReadable(PacketSink& sink) = 0;
  // A packet from the resources for the client: true when the peer sent it
  // over ESP, false when it goes as DATA on the TLS connection instead.
  virtual bool ToClient(std::span<const uint8_t> packet) = 0;
  // Sends what ToClient gathered (a peer may hold its datagrams until the
  // data plane's batch of tun packets is done).
  virtual void FlushToClient() {}
  // The client sent ESP_SUSPEND (suspended true) or the scenario resumed ESP.
  virtual void Suspend(bool suspended) = 0;
  // The client's probes (NAT probes and echo requests) since the last
  // ESP_CONFIG was offered.
  virtual uint64_t Probes() const { return 0; }
  // The connection ended; forget the keys (a resumption may bring new ones).
  virtual void ConnectionEnded() = 0;
};

// What a resumption peer may do on the connection it plays.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // Sends one message (framed plain, or extended by the scenario's fragment size).
  virtual bool SendMessage(uint8_t type, const BodyWriter& body) = 0;
  // Waits (bounded by --timeout) for a message of type a or b, answering
  // ECHO_REQ, DISCARD and SHUTDOWN meanwhile; false when the connection ended,
  // the client shut down, or the time ran out (a violation is reported then).
  virtual bool AwaitMessage(uint8_t a, uint8_t b, Message* out) = 0;
  // Runs the ESP_CONFIG step as the handshake does (new keys, the EspHook
  // told); true when the client answered (ACK or NACK).
  virtual bool OfferEspConfig() = 0;
  virtual const Scenario& Plan() const = 0;
  virtual SessionStore& Store() = 0;
  virtual Report& Events() = 0;
};

class ResumeHook {
 public:
  virtual ~ResumeHook() = default;
  // The connection's first message is RESUME_REQ (first). Plays the rest of
  // the resumption on io. True when the tunnel is ESTABLISHED again (the
  // session then runs the scenario's actions and serves as after a
  // handshake); false when it refused (it has sent SHUTDOWN itself) or the
  // connection ended.
  virtual bool Resume(const Message& first, SessionIo& io) = 0;
};

struct Hooks {
  EspHook* esp = nullptr;        // not owned
  ResumeHook* resume = nullptr;  // not owned
};

}  // namespace appliance
