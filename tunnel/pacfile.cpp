/*
 * Builds the text of proxy auto-configuration scripts. BuildRuleLists turns the resource tables
 * into "new Rule(...)" lines, and FillPacTemplate splices them into the split-mode template
 * through Fill. ManualProxyScript and FixedPassThrough each produce a PassThroughFunc, and
 * RedirectAllScript wraps the appliance's script with WrapScript and puts its own FindProxyForURL
 * in front of it. Names and proxy texts from outside enter a script only inside double-quoted
 * strings, after JsEscape or AppendEscaped, while a remote script goes in unchanged inside the
 * wrapper. No state is shared, and each call returns a fresh string.
 */
#include "tunnel/pacfile.h"

#include <cstdio>

namespace pac {

namespace {

// The split-mode template. The %s of the five lists are filled in order.
// convert_addr answers an unsigned number, so that ranges on both sides of
// 128.0.0.0 compare in address order.
constexpr const char* kPacTemplate =
    "//All Functions are coded for safari\n"
    "function convert_addr(ipchars) {\n"
    "    var bytes = ipchars.split(\".\");\n"
    "    var result = ((bytes[0] & 0xff) << 24) |\n"
    "                 ((bytes[1] & 0xff) << 16) |\n"
    "                 ((bytes[2] & 0xff) << 8) |\n"
    "                 (bytes[3] & 0xff);\n"
    "    return result >>> 0;\n"
    "}\n"
    "\n"
    "function IsIpAddress(host) {\n"
    "    var parts = host.split(\".\");\n"
    "    if (parts.length != 4) {\n"
    "        return false;\n"
    "    }\n"
    "    for (var i = 0; i < 4; i++) {\n"
    "        if (!/^[0-9]{1,3}$/.test(parts[i]) || parseInt(parts[i], 10) >= 256) {\n"
    "            return false;\n"
    "        }\n"
    "    }\n"
    "    return true;\n"
    "}\n"
    "\n"
    "function IsIpv6Address(host) {\n"
    "    return host.split(\":\").length > 2;\n"
    "}\n"
    "\n"
    "function ipv6ToBinary(ipv6) {\n"
    "    var halves = ipv6.split(\"::\");\n"
    "    var head = halves[0].length > 0 ? halves[0].split(\":\") : [];\n"
    "    var tail = halves.length > 1 && halves[1].length > 0 ? halves[1].split(\":\") : [];\n"
    "    var groups = head;\n"
    "    if (halves.length > 1) {\n"
    "        for (var z = head.length + tail.length; z < 8; z++) {\n"
    "            groups.push(\"0\");\n"
    "        }\n"
    "        groups = groups.concat(tail);\n"
    "    }\n"
    "    var bits = \"\";\n"
    "    for (var i = 0; i < groups.length; i++) {\n"
    "        var b = (parseInt(groups[i], 16) & 0xffff).toString(2);\n"
    "        while (b.length < 16) {\n"
    "            b = \"0\" + b;\n"
    "        }\n"
    "        bits += b;\n"
    "    }\n"
    "    return bits;\n"
    "}\n"
    "\n"
    "function isIPv6InSubnet(ipv6, subnet, prefixLength) {\n"
    "    var n = parseInt(prefixLength, 10);\n"
    "    return ipv6ToBinary(ipv6).substring(0, n) == ipv6ToBinary(subnet).substring(0, n);\n"
    "}\n"
    "\n"
    "function GetMatchingIpRule(host, rules) {\n"
    "    var h = convert_addr(host);\n"
    "    for (var i = 0; i < rules.length; i++) {\n"
    "        if (convert_addr(rules[i].range[0]) <= h && h <= convert_addr(rules[i].range[1])) {\n"
    "            return rules[i];\n"
    "        }\n"
    "    }\n"
    "    return 0;\n"
    "}\n"
    "\n"
    "function GetMatchingIpv6Rule(host, rules) {\n"
    "    for (var i = 0; i < rules.length; i++) {\n"
    "        if (isIPv6InSubnet(host, rules[i].range[0], rules[i].range[1])) {\n"
    "            return rules[i];\n"
    "        }\n"
    "    }\n"
    "    return 0;\n"
    "}\n"
    "\n"
    "function GetMatchingHostRule(host, rules) {\n"
    "    for (var i = 0; i < rules.length; i++) {\n"
    "        if (shExpMatch(host, rules[i].string)) {\n"
    "            return rules[i];\n"
    "        }\n"
    "    }\n"
    "    return 0;\n"
    "}\n"
    "\n"
    "function GetMatchingDomainRule(host, rules) {\n"
    "    for (var i = 0; i < rules.length; i++) {\n"
    "        var s = rules[i].string;\n"
    "        if (s.indexOf(\"*\") >= 0 ? shExpMatch(host, s) : dnsDomainIs(host, s)) {\n"
    "            return rules[i];\n"
    "        }\n"
    "    }\n"
    "    return 0;\n"
    "}\n"
    "\n"
    "function Rule(ruleString, include) {\n"
    "    this.range = ruleString.split(/[-\\/]/);\n"
    "    this.include = (include == false ? false : true);\n"
    "    this.string = ruleString;\n"
    "}\n"
    "\n"
    "function FindProxyForURL(url, host) {\n"
    "    url = url.toLowerCase();\n"
    "    host = host.toLowerCase();\n"
    "    var noproxy = false;\n"
    "    var rule = 0;\n"
    "    var IpRules     = [%s];\n"
    "    var Ip6Rules    = [%s];\n"
    "    var HostRules   = [%s];\n"
    "    var DomainRules = [%s];\n"
    "    var UrlRules    = [%s];\n"
    "\n"
    "    if (IsIpAddress(host)) {\n"
    "        if (isInNet(host, \"127.0.0.0\", \"255.0.0.0\")) {\n"
    "            noproxy = true;\n"
    "        } else {\n"
    "            rule = GetMatchingIpRule(host, IpRules);\n"
    "            noproxy = rule ? rule.include : false;\n"
    "        }\n"
    "    } else if (IsIpv6Address(host)) {\n"
    "        if (host == \"::1\") {\n"
    "            noproxy = true;\n"
    "        } else {\n"
    "            rule = GetMatchingIpv6Rule(host, Ip6Rules);\n"
    "            noproxy = rule ? rule.include : false;\n"
    "        }\n"
    "    } else {\n"
    "        rule = GetMatchingHostRule(url, UrlRules);\n"
    "        if (!rule) {\n"
    "            rule = GetMatchingHostRule(host, HostRules);\n"
    "        }\n"
    "        if (!rule) {\n"
    "            rule = GetMatchingDomainRule(host, DomainRules);\n"
    "        }\n"
    "        noproxy = rule ? rule.include : false;\n"
    "    }\n"
    "\n"
    "    if (noproxy) {\n"
    "        return \"DIRECT\";\n"
    "    }\n"
    "    return PassThroughFunc(url, host);\n"
    "}\n";

// The manual-proxy script, already named PassThroughFunc. Filled with the
// bypass list, the five proxy values (each escaped) and excludeSimpleHN.
constexpr const char* kManualTemplate =
    "//All Functions are coded for safari\n"
    "function PassThroughFunc(url, host) {\n"
    "    var systemExcludes = String(\"%s\");\n"
    "    var httpProxyServer = String(\"%s\");\n"
    "    var httpsProxyServer = String(\"%s\");\n"
    "    var ftpProxyServer = String(\"%s\");\n"
    "    var rtspProxyServer = String(\"%s\");\n"
    "    var socksProxyServer = String(\"%s\");\n"
    "    var excludeSimpleHN = %s;\n"
    "\n"
    "    if (excludeSimpleHN && host.indexOf(\".\") < 0) {\n"
    "        return \"DIRECT\";\n"
    "    }\n"
    "\n"
    "    var excludes = systemExcludes.split(\",\");\n"
    "    for (var i = 0; i < excludes.length; i++) {\n"
    "        var entry = trimStr(excludes[i]);\n"
    "        if (entry.length == 0) {\n"
    "            continue;\n"
    "        }\n"
    "        var matched = false;\n"
    "        var slash = entry.indexOf(\"/\");\n"
    "        if (entry.indexOf(\"*\") >= 0) {\n"
    "            matched = shExpMatch(host, entry);\n"
    "        } else if (slash > 0 && IsIpAddressLocal(entry.substring(0, slash))) {\n"
    "            var bits = parseInt(entry.substring(slash + 1), 10);\n"
    "            if (!(bits >= 0 && bits <= 32)) {\n"
    "                bits = 32;\n"
    "            }\n"
    "            var mask = bits == 0 ? 0 : (-1 << (32 - bits)) >>> 0;\n"
    "            matched = isInNet(host, entry.substring(0, slash), int2ip(mask));\n"
    "        } else if (entry.indexOf(\".\") < 0) {\n"
    "            matched = localHostOrDomainIs(host, entry);\n"
    "        } else {\n"
    "            matched = dnsDomainIs(host, entry);\n"
    "        }\n"
    "        if (matched) {\n"
    "            return \"DIRECT\";\n"
    "        }\n"
    "    }\n"
    "\n"
    "    var lurl = url.toLowerCase();\n"
    "    if ((shExpMatch(lurl, \"http:*\") || shExpMatch(lurl, \"ws:*\")) && httpProxyServer.length > 0) {\n"
    "        return httpProxyServer;\n"
    "    }\n"
    "    if ((shExpMatch(lurl, \"https:*\") || shExpMatch(lurl, \"wss:*\")) && httpsProxyServer.length > 0) {\n"
    "        return httpsProxyServer;\n"
    "    }\n"
    "    if (shExpMatch(lurl, \"ftp:*\") && ftpProxyServer.length > 0) {\n"
    "        return ftpProxyServer;\n"
    "    }\n"
    "    if (shExpMatch(lurl, \"rtsp:*\") && rtspProxyServer.length > 0) {\n"
    "        return rtspProxyServer;\n"
    "    }\n"
    "    if (socksProxyServer.length > 0) {\n"
    "        return socksProxyServer;\n"
    "    }\n"
    "    return \"DIRECT\";\n"
    "}\n"
    "\n"
    "function trimStr(s) {\n"
    "    return s.replace(/^[ \\t]+|[ \\t]+$/g, \"\");\n"
    "}\n"
    "\n"
    "function int2ip(n) {\n"
    "    return ((n >>> 24) & 0xff) + \".\" + ((n >>> 16) & 0xff) + \".\" +\n"
    "           ((n >>> 8) & 0xff) + \".\" + (n & 0xff);\n"
    "}\n"
    "\n"
    "function IsIpAddressLocal(host) {\n"
    "    var parts = host.split(\".\");\n"
    "    if (parts.length != 4) {\n"
    "        return false;\n"
    "    }\n"
    "    for (var i = 0; i < 4; i++) {\n"
    "        if (!/^[0-9]{1,3}$/.test(parts[i]) || parseInt(parts[i], 10) >= 256) {\n"
    "            return false;\n"
    "        }\n"
    "    }\n"
    "    return true;\n"
    "}\n";

// Fills the %s of a template in order; the template holds no other
// conversion, so no argument is ever read as a format.
std::string Fill(const char* tmpl, std::initializer_list<std::string_view> values) {
  // The scan stops at whichever runs out first, the placeholders or the values. Any surplus %s
  // then stays in the output as literal text, and any surplus value is dropped.
  std::string out;
  std::string_view rest(tmpl);
  auto value = values.begin();
  for (;;) {
    const size_t at = rest.find("%s");
    if (at == std::string_view::npos || value == values.end()) break;
    // Values go into out and the search continues in rest, so a value that itself holds "%s" is
    // never filled in turn.
    out.append(rest.substr(0, at));
    out.append(*value++);
    // Skips the two characters of the placeholder. For "[%s];" with value "x", the output gets "["
    // and "x", and the scan resumes at "];".
    rest.remove_prefix(at + 2);
  }
  out.append(rest);
  return out;
}

std::string Quad(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", v >> 24, (v >> 16) & 255u, (v >> 8) & 255u, v & 255u);
  return text;
}

// Ten digits hold the largest uint32_t, 4294967295. The do-while makes 0 give "0" rather than
// nothing.
void AppendDecimal(std::string* out, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    // Digits come out least significant first and are pushed back in reverse. For 128 the buffer
    // holds '8','2','1' and the output gets "128".
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(digits[--n]);
}

void AppendQuad(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    AppendDecimal(out, (v >> shift) & 255u);
    if (shift != 0) out->push_back('.');
  }
}

// This covers every byte JsEscape might change, and more: it flags any byte from 0x7f up, so all
// non-ASCII text takes the full JsEscape path.
bool NeedsEscape(unsigned char c) { return c == '\\' || c == '"' || c == '\'' || c < 0x20 || c >= 0x7f; }

// JsEscape appended to out; most names need no escaping and are copied.
void AppendEscaped(std::string* out, std::string_view text) {
  // On the first byte that needs care, the whole text is escaped in one piece and the loop ends.
  // Plain names are appended directly, without the temporary string JsEscape builds.
  for (char c : text)
    if (NeedsEscape(static_cast<unsigned char>(c))) {
      out->append(JsEscape(text));
      return;
    }
  out->append(text);
}

// Together with RuleEnd, this writes one array element per entry, such as new Rule("host.example",
// true), followed by a line break. The template's Rule constructor takes the string and the
// include flag.
void RuleStart(std::string* list) { list->append("new Rule(\""); }
// In the template, a matched rule whose include is true answers DIRECT, and a false one sends the
// request on to PassThroughFunc.
void RuleEnd(std::string* list, bool include) { list->append(include ? "\", true),\n" : "\", false),\n"); }

// The last line of a list loses its comma (only a list longer than two
// characters holds one).
void DropLastComma(std::string* list) {
  // An empty list stays empty. Any filled list ends with ", true),\n" or ", false),\n", so it is
  // far longer than two characters.
  if (list->size() <= 2) return;
  // The last comma is always the one after the final ")", even when a rule text holds commas.
  // Removing it leaves a JavaScript array with no trailing comma.
  const size_t comma = list->rfind(',');
  if (comma != std::string::npos) list->erase(comma, 1);
}

}  // namespace

std::string JsEscape(std::string_view text) {
  std::string out;
  // The output is at least as long as the input, since every byte is either copied or replaced by
  // more than one character.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Five bytes hold "\x" with two hex digits plus the terminator. A newline (0x0a), for
      // example, becomes "\x0a".
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out.append(hex);
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // Line and paragraph separators end a string literal in older engines.
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      // Together with the loop's own increment, this skips all three bytes E2 80 A8 or E2 80 A9.
      // The check i + 2 < size above guarantees both trailing bytes exist.
      i += 2;
    } else {
      // Other bytes from 0x80 up are copied as they stand, so valid UTF-8 passes through
      // unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

RuleLists BuildRuleLists(const std::list<std::unique_ptr<IpResource>>& ip,
                         const std::list<std::unique_ptr<Ip6Resource>>& ip6,
                         const std::vector<std::unique_ptr<HostResource>>& hosts,
                         const std::vector<std::string>& suffixes) {
  RuleLists lists;
  for (const auto& r : ip) {
    // A zero mask gives a one-address range, start-start. Otherwise End() supplies the last
    // address. The template splits the text at "-" and compares both ends as unsigned numbers.
    const uint32_t end = r->mask == 0 ? r->start : r->End();
    RuleStart(&lists.ip);
    AppendQuad(&lists.ip, r->start);
    lists.ip.push_back('-');
    AppendQuad(&lists.ip, end);
    // Any kind other than RES_INCLUDE is written as false, and a false rule that matches still
    // sends the host to PassThroughFunc.
    RuleEnd(&lists.ip, r->kind == RES_INCLUDE);
  }
  for (const auto& r : ip6) {
    RuleStart(&lists.ip6);
    // The line reads "text/prefix". The template splits it at "/" into range[0] and range[1] and
    // compares that many leading bits.
    AppendEscaped(&lists.ip6, r->text);
    lists.ip6.push_back('/');
    AppendDecimal(&lists.ip6, r->prefix);
    RuleEnd(&lists.ip6, r->kind == RES_INCLUDE);
  }
  auto name = [](std::string* list, std::string_view text, bool include) {
    RuleStart(list);
    AppendEscaped(list, text);
    RuleEnd(list, include);
  };
  // Hosts with a zero domain field go to the host list, which the template matches against the
  // whole host with shExpMatch.
  for (const auto& h : hosts)
    if (h->domain == 0) name(&lists.host, h->name, h->kind == RES_INCLUDE);
  // DNS suffixes come first in the domain list, always as include. Because GetMatchingDomainRule
  // returns the first match, a suffix takes precedence over a domain resource covering the same
  // name.
  for (const std::string& s : suffixes) name(&lists.domain, s, true);
  // Domain resources follow. In the template, an entry holding "*" is matched with shExpMatch, and
  // any other entry with dnsDomainIs.
  for (const auto& h : hosts)
    if (h->domain != 0) name(&lists.domain, h->name, h->kind == RES_INCLUDE);
  // The url list is never filled here, so it stays empty and the template's UrlRules array stays
  // empty.
  for (std::string* list : {&lists.ip, &lists.ip6, &lists.host, &lists.domain, &lists.url}) DropLastComma(list);
  return lists;
}

std::string FillPacTemplate(const RuleLists& lists) {
  // The order must match the template's placeholders: IpRules, Ip6Rules, HostRules, DomainRules,
  // UrlRules. The filled script only calls PassThroughFunc, so one made by ManualProxyScript,
  // FixedPassThrough or WrapScript has to be added beside it.
  return Fill(kPacTemplate, {lists.ip, lists.ip6, lists.host, lists.domain, lists.url});
}

std::string ProxyValue(const std::string& host, uint16_t port, bool socks) {
  if (host.empty() || port == 0) return std::string();
  return std::string(socks ? "SOCKS " : "PROXY ") + host + ":" + std::to_string(port);
}

std::string ManualProxyScript(const ManualProxy& s) {
  // The seven values follow the template's order: bypass list, http, https, ftp, rtsp, socks, then
  // excludeSimpleHN. The last is a bare JavaScript boolean rather than a quoted string, so it is
  // not escaped.
  return Fill(kManualTemplate, {JsEscape(s.bypass), JsEscape(ProxyValue(s.httpHost, s.httpPort, false)),
                                JsEscape(ProxyValue(s.httpsHost, s.httpsPort, false)),
                                JsEscape(ProxyValue(s.ftpHost, s.ftpPort, false)),
                                JsEscape(ProxyValue(s.rtspHost, s.rtspPort, false)),
                                JsEscape(ProxyValue(s.socksHost, s.socksPort, true)),
                                s.excludeSimpleHosts ? "true" : "false"});
}

std::string FixedPassThrough(const std::string& answer) {
  // The answer is escaped because it lands inside a double-quoted string. Only the string between
  // the quotes changes, so "DIRECT" yields return "DIRECT";.
  return "\nfunction PassThroughFunc(url, host) {\n    return \"" + JsEscape(answer) + "\";\n}\n\n";
}

std::string WrapScript(std::string_view script) {
  // The local declaration keeps a plain assignment to FindProxyForURL inside
  // the wrapper instead of replacing the combined file's own function; the
  // line breaks keep a final line comment from swallowing the closing part.
  std::string out = "\nvar PassThroughFunc = (function () {\nvar FindProxyForURL;\n";
  // The script is inserted byte for byte. Everything it declares stays inside the function, so its
  // helpers cannot collide with the combined file's names.
  out.append(script);
  // The ";" ends any statement the script left open before the return. The typeof test falls back
  // to a function answering DIRECT when the script defines no FindProxyForURL.
  out.append(
      "\n;\nreturn typeof FindProxyForURL == \"function\" ? FindProxyForURL :\n"
      "    function (url, host) { return \"DIRECT\"; };\n})();\n\n");
  return out;
}

std::string RedirectAllScript(const RedirectAllInputs& in, bool hasRemote, std::string_view remote) {
  // Escaped once here and used in both shapes of the script. The comparison in JavaScript is
  // exact, with no case folding.
  const std::string server = JsEscape(in.serverHost);
  if (!hasRemote) {
    // Without a remote script or a proxy, every host goes DIRECT.
    if (in.viaProxy.empty()) return "\nfunction FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n\n";
    return "\nfunction FindProxyForURL(url, host) {\n    if (host == \"" + server + "\") {\n        return \"" +
           JsEscape(in.viaProxy) + "\";\n    }\n\n    return \"DIRECT\";\n}\n\n";
  }
  // A text that lacks either the function name or a "{" is returned as it came, with no wrapper
  // and no server-host rule.
  if (remote.find("FindProxyForURL") == std::string_view::npos || remote.find('{') == std::string_view::npos)
    return std::string(remote);
  std::string out = WrapScript(remote);
  out.append("function FindProxyForURL(url, host) {\n");
  // The server host is answered before anything else, so the remote script never decides how the
  // tunnel's own server is reached.
  out.append("    if (host == \"" + server + "\") {\n        return \"" +
             JsEscape(in.viaProxy.empty() ? std::string("DIRECT") : in.viaProxy) + "\";\n    }\n\n");
  for (const auto& [start, mask] : in.directNets)
    out.append("    if (isInNet(host, \"" + Quad(start) + "\", \"" + Quad(mask) +
               "\")) {\n        return \"DIRECT\";\n    }\n\n");
  // Everything not answered above goes to the remote script's FindProxyForURL, which WrapScript
  // has bound to PassThroughFunc.
  out.append("    return PassThroughFunc(url, host);\n}\n");
  return out;
}

}  // namespace pac
