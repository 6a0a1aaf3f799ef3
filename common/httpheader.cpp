/*
 * Splits the header lines libcurl hands over one at a time, reading them only through SpanReader.
 * A first pass finds the first colon, a second pass cuts the name and value at it, and two small
 * checks spot the line that ends the header block and a given line prefix.
 */
#include "common/httpheader.h"

#include "common/spanreader.h"

bool SplitHeaderLine(std::span<const uint8_t> line, std::string* name, std::string* value) {
  if (line.size() > kMaxHeaderLine) return false;
  SpanReader reader(line);
  std::string_view head;
  size_t nameLength = 0;
  bool found = false;
  uint8_t c = 0;
  while (reader.ReadU8(&c)) {
    if (c == ':') {
      found = true;
      break;
    }
    ++nameLength;
  }
  if (!found) return false;
  // A fresh reader takes nameLength bytes, skips the colon, then takes the rest. For "Host:
  // a:1\r\n" nameLength is 4, the name is "Host" and the value is " a:1".
  SpanReader again(line);
  std::string_view rest;
  if (!again.ReadText(nameLength, &head) || !again.Skip(1) || !again.ReadText(again.Remaining(), &rest))
    return false;
  name->assign(head);
  value->assign(rest);
  if (const size_t crlf = value->find("\r\n"); crlf != std::string::npos) value->erase(crlf, 2);
  return true;
}

bool IsHeaderEnd(std::span<const uint8_t> line) {
  SpanReader reader(line);
  std::string_view text;
  if (!reader.ReadText(reader.Remaining(), &text)) return false;
  return text == "\r\n" || text == "\n";
}

bool HeaderLineStartsWith(std::span<const uint8_t> line, std::string_view text) {
  SpanReader reader(line);
  std::string_view head;
  return reader.ReadText(text.size(), &head) && head == text;
}
