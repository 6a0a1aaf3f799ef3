// Alert messages from arbitrary tunnel-protocol ALERT bytes: no read outside
// the input (ASan), the result is always one well-formed Alert message whose
// four elements are there in order, and every nested list walks to its end.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/streambuf.h"
#include "service/IpcUtil.h"
#include "service/SessionController.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Walks a list; answers the number of elements and checks each lies inside.
int WalkAll(std::span<const uint8_t> list, int depth) {
  IpcElementWalk walk(list);
  IpcElement e;
  int n = 0;
  while (walk.Next(&e)) {
    Check(e.value.empty() || (e.value.data() >= list.data() &&
                              e.value.data() + e.value.size() <= list.data() + list.size()));
    if (e.kind == IPC_KIND_BYTES && depth < 3) WalkAll(e.value, depth + 1);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> alert(data, size);
  StreamBuf out;
  Check(CreateAlertMsg(&out, alert));
  IpcHeader h;
  Check(ReadIpcHeader(out.View(), &h));
  Check(h.version == kIpcVersionNotice && h.type == static_cast<uint8_t>(IpcType::Alert));
  Check(h.ipcId == 0 && h.totalLength == out.Length() && h.totalLength >= 68);
  std::span<const uint8_t> elements = IpcMessageElements(out.View());
  Check(WalkAll(elements, 0) == 4);
  std::span<const uint8_t> list;
  Check(FindList(elements, 3, &list));
  int n = WalkAll(list, 1);
  Check(n == 0 || n == 4 || n == 5 || n == 6);
  // Building the same input twice gives the same bytes.
  StreamBuf again;
  Check(CreateAlertMsg(&again, alert) && again.Length() == out.Length());
  for (uint32_t i = 0; i < out.Length(); ++i) Check(again.Data()[i] == out.Data()[i]);
  return 0;
}
