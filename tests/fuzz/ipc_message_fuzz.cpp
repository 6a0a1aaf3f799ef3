// The IPC readers over arbitrary bytes: no read outside the input (ASan), every
// element handed out lies inside the sequence it came from, FindElement agrees
// with the walk, and whatever is found can be built again and found the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/streambuf.h"
#include "service/IpcBuffUtil.h"
#include "service/IpcUtil.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Inside(std::span<const uint8_t> outer, std::span<const uint8_t> inner) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

void Walk(std::span<const uint8_t> seq, int depth) {
  IpcElementWalk walk(seq);
  IpcElement e;
  bool seen[256] = {};
  int count = 0;
  while (walk.Next(&e) && count < 100000) {
    ++count;
    Check(Inside(seq, e.value));
    Check(e.value.size() == e.valueLength);
    if (!seen[e.id]) {
      seen[e.id] = true;
      IpcElement f;
      Check(FindElement(seq, e.id, &f));
      Check(f.value.data() == e.value.data() && f.valueLength == e.valueLength);
    }
    std::string s;
    Check(GetElementString(e, &s) && s.size() == e.valueLength);
    uint8_t b;
    Check(GetElementByte(e, &b) == (e.valueLength >= 1));
    uint64_t v;
    Check(GetElementU64(e, &v) == (e.valueLength >= 8));
    // Rebuild this one element and read it back.
    IpcElementList list;
    if (e.kind == IPC_KIND_TEXT) {
      list.AddText(e.id, s);
    } else {
      list.AddBytes(e.id, e.value);
    }
    StreamBuf buf;
    Check(BuildIpcMessage(&buf, kIpcVersionNotice, IpcType::Alert, 0, list));
    IpcElement g;
    Check(FindElement(IpcMessageElements(buf.View()), e.id, &g));
    Check(g.valueLength == e.valueLength &&
          std::equal(g.value.begin(), g.value.end(), e.value.begin()));
    if (depth < 4) Walk(e.value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  IpcHeader h;
  Check(ReadIpcHeader(input, &h) == (size >= 8));
  std::span<const uint8_t> elements = IpcMessageElements(input);
  Check(Inside(input, elements));
  Walk(elements, 0);
  // The whole input read as an element sequence too (nested lists arrive so).
  Walk(input, 0);
  return 0;
}
