// Alert messages: a tunnel-protocol ALERT message turned into an IPC Alert.
#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "common/spanreader.h"
#include "common/streambuf.h"
#include "common/vqproto.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"

namespace {

enum AlertType : uint8_t { ALERT_LOG = 0, ALERT_BOX = 1, ALERT_ACCESS = 2 };

// The text at offset `at` of body up to its zero byte, the end of the area
// (`areaEnd`) or the end of the body, whichever comes first. False when the
// text would start beyond the body.
bool TextAt(std::span<const uint8_t> body, size_t at, size_t areaEnd, std::string_view* out) {
  SpanReader r(body);
  if (!r.Skip(at)) return false;
  size_t end = std::min(areaEnd, body.size());
  std::span<const uint8_t> area = r.Rest().first(end > at ? end - at : 0);
  size_t n = 0;
  while (n < area.size() && area[n] != 0) ++n;
  SpanReader t(area);
  return t.ReadText(n, out);
}

// Appends the list's elements to out; false (out unchanged) when it cannot grow.
bool AppendList(const IpcElementList& list, StreamBuf* out) {
  if (!out->Reserve(list.EncodedSize())) return false;
  list.AppendTo(out);
  return true;
}

// The fixed bytes of a type-specific part, read from offset 4 of the body.
struct Fixed {
  uint8_t b4 = 0, b5 = 0, b6 = 0, b7 = 0;
};

bool ReadFixed(std::span<const uint8_t> body, Fixed* f) {
  SpanReader r(body);
  return r.Skip(4) && r.ReadU8(&f->b4) && r.ReadU8(&f->b5) && r.ReadU8(&f->b6) && r.ReadU8(&f->b7);
}

// Type 0: category (4-5, big-endian), severity (6), further byte (7), text at 12.
bool BuildLogList(std::span<const uint8_t> body, StreamBuf* out) {
  SpanReader r(body);
  uint16_t category = 0;
  uint8_t severity = 0, further = 0;
  std::string_view text;
  if (!(r.Skip(4) && r.ReadU16BE(&category) && r.ReadU8(&severity) && r.ReadU8(&further) &&
        TextAt(body, 12, body.size(), &text)))
    return false;
  IpcElementList list;
  list.AddU64(0, category);
  list.AddByte(1, severity);
  list.AddByte(2, further);
  list.AddText(3, text);
  return AppendList(list, out);
}

// Type 1: box type, icon, two further bytes (4-7), length L (10-11, big-endian),
// the box text at 12 and the caption at 16 + L.
bool BuildBoxList(std::span<const uint8_t> body, StreamBuf* out) {
  Fixed f;
  SpanReader r(body);
  uint16_t area = 0;
  std::string_view text, caption;
  if (!(ReadFixed(body, &f) && r.Skip(10) && r.ReadU16BE(&area) &&
        TextAt(body, 12, body.size(), &text) &&
        TextAt(body, 16 + static_cast<size_t>(area), body.size(), &caption)))
    return false;
  IpcElementList list;
  list.AddByte(0, f.b4);
  list.AddByte(1, f.b5);
  list.AddByte(2, f.b6);
  list.AddByte(3, f.b7);
  list.AddText(4, text);
  list.AddText(5, caption);
  return AppendList(list, out);
}

// Type 2: access type, two further bytes, parameter count (4-7), then from 8
// each parameter: 2 bytes not read, length L (big-endian), the text in an area
// of L bytes; the next one 4 + L bytes on.
bool BuildAccessList(std::span<const uint8_t> body, StreamBuf* out) {
  Fixed f;
  if (!ReadFixed(body, &f)) return false;
  StreamBuf params;
  SpanReader r(body);
  r.Skip(8);
  for (uint32_t i = 0; i < f.b7; ++i) {
    uint16_t length = 0;
    size_t start = r.Position();
    SpanReader area(nullptr, 0);
    if (!(r.Skip(2) && r.ReadU16BE(&length) && r.ReadReader(length, &area))) break;
    std::string_view text;
    TextAt(body, start + 4, start + 4 + length, &text);
    IpcElementList one;
    one.AddText(0, text);
    // A parameter that cannot have its room is left out.
    AppendList(one, &params);
  }
  IpcElementList list;
  list.AddByte(0, f.b4);
  list.AddByte(1, f.b5);
  list.AddByte(2, f.b6);
  list.AddByte(3, f.b7);
  list.AddBytes(4, params.View());
  return AppendList(list, out);
}

}  // namespace

bool CreateAlertMsg(StreamBuf* out, std::span<const uint8_t> alert) {
  uint8_t flags = 0;
  SpanReader head(alert);
  head.PeekU8(&flags);
  size_t bodyAt = (flags & kTPFlagExtended) ? kTPExtHeaderSize : kTPHeaderSize;
  std::span<const uint8_t> body = alert.size() > bodyAt ? alert.subspan(bodyAt)
                                                        : std::span<const uint8_t>();
  SpanReader r(body);
  uint8_t type = 0, second = 0, id0 = 0, id1 = 0;
  bool haveHeader = r.ReadU8(&type) && r.ReadU8(&second) && r.ReadU8(&id0) && r.ReadU8(&id1);

  StreamBuf list;
  bool built = false;
  if (haveHeader) {
    switch (type) {
      case ALERT_LOG:
        built = BuildLogList(body, &list);
        break;
      case ALERT_BOX:
        built = BuildBoxList(body, &list);
        break;
      case ALERT_ACCESS:
        built = BuildAccessList(body, &list);
        break;
      default:
        VQLOG(LOG_I, "Unknow ALERT Type[%u]", type);
        break;
    }
  }
  if (!built) list.Free();

  IpcElementList elements;
  elements.AddByte(0, type);
  elements.AddByte(1, second);
  // The id goes on as its two wire bytes, unconverted.
  elements.AddU64(2, static_cast<uint64_t>(id0) | static_cast<uint64_t>(id1) << 8);
  elements.AddBytes(3, list.View());
  return BuildIpcMessage(out, kIpcVersionNotice, IpcType::Alert, 0, elements);
}

void SessionController::HandleAlert(std::span<const uint8_t> alert) {
  error_.Log();
  StreamBuf message;
  if (CreateAlertMsg(&message, alert)) sender_->Send(message.View());
}
