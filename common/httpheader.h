// The header lines of HTTP answers, as libcurl hands them over one at a time
// (the line ending included). Outside input: read only through SpanReader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Longest header line kept; libcurl refuses longer ones itself.
inline constexpr size_t kMaxHeaderLine = 8192;

// A "name:value" line: true with the name as received (everything before the
// first ":") and the value after that ":" with its first CR LF removed (blanks
// kept; later ":" belong to the value). False for a line without ":" (the
// status line, the empty line) and for a line longer than kMaxHeaderLine.
bool SplitHeaderLine(std::span<const uint8_t> line, std::string* name, std::string* value);

// The line that ends the header block ("\r\n", or a bare "\n").
bool IsHeaderEnd(std::span<const uint8_t> line);

// True when the line begins with text (case kept).
bool HeaderLineStartsWith(std::span<const uint8_t> line, std::string_view text);
