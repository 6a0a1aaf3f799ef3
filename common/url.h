// The one parsed form of a URL: a plain record of texts and a port.
//
// The caller stores the whole URL in `full` and calls CrackUrl once on a fresh
// record. Parsing never fails loudly: a text without "://" leaves every other
// field as it was; any other text yields some split. No text is lower-cased,
// trimmed or percent-decoded.
//
// The authority ends at the first "/", "?" or "#", and the user information ends
// at the last "@" inside it, as RFC 3986 and libcurl read a URL: the host that
// the certificate check sees is then the host the connection goes to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Url {
 public:
  Url() = default;

  // Splits `full` into the other fields (see the header comment).
  void CrackUrl();

  std::string full;      // set by the caller before CrackUrl
  std::string scheme;    // text before "://", case unchanged
  std::string host;      // URL notation: "[addr]" for an IPv6 literal
  std::string hostName;  // bare host: no brackets, user information or port
  std::string user;
  std::string password;
  std::string path;  // from the end of the authority; "/" when nothing follows it
  std::string file;       // text after the last "/" of path
  int32_t port = 80;
};

// A port given as text: decimal digits after optional blanks and sign, read up
// to the first non-digit. True with *port set when the value is 1 to 65535;
// false (and *port unchanged) for anything else, never a value cut to 16 bits.
bool ParsePort(std::string_view text, uint16_t* port);

// The URL text without its user information ("user:password@"), for the log.
std::string UrlForLog(const std::string& url);
