// Evaluates one PAC file the way a browser does (the script at global scope
// of a fresh context holding the PAC helper functions) and prints one line
// "query<TAB>answer" with the answer of FindProxyForURL for every "url host"
// line of the query file ("ERROR: ..." when the call throws).
// Usage: node harness.js PACFILE QUERYFILE
"use strict";
const fs = require("fs");
const vm = require("vm");

// Fixed answers of the name service and of the host's own address.
const names = {
  "intranet.corp.example": "10.1.2.3",
  "mail.corp.example": "10.1.2.4",
  "www.public.example": "198.51.100.20",
  "vpn.appliance.example": "203.0.113.7",
};

function ipToNum(ip) {
  const p = ip.split(".");
  if (p.length != 4) return null;
  let n = 0;
  for (const b of p) {
    if (!/^[0-9]{1,3}$/.test(b) || +b > 255) return null;
    n = n * 256 + +b;
  }
  return n;
}

const helpers = {
  isPlainHostName: (h) => h.indexOf(".") < 0,
  dnsDomainIs: (h, d) => h.length >= d.length && h.substring(h.length - d.length) == d,
  localHostOrDomainIs: (h, hd) => h == hd || (h.indexOf(".") < 0 && hd.indexOf(h + ".") == 0),
  shExpMatch: (s, p) => {
    const re = p.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
    return new RegExp("^" + re + "$").test(s);
  },
  dnsResolve: (h) => (ipToNum(h) !== null ? h : names[h] || null),
  myIpAddress: () => "10.200.0.5",
  isInNet: (h, pattern, mask) => {
    const ip = ipToNum(h) !== null ? h : names[h];
    if (!ip) return false;
    const a = ipToNum(ip), p = ipToNum(pattern), m = ipToNum(mask);
    // Unsigned arithmetic of the address bits.
    return ((a & m) >>> 0) == ((p & m) >>> 0);
  },
};

const context = vm.createContext(Object.assign({}, helpers));
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), context, { timeout: 20000 });
let out = "";
for (const line of fs.readFileSync(process.argv[3], "utf8").split("\n")) {
  if (line.trim() == "") continue;
  const [url, host] = line.split(" ");
  try {
    context.__url = url;
    context.__host = host;
    out += line + "\t" + String(vm.runInContext("FindProxyForURL(__url, __host)", context, { timeout: 20000 }));
  } catch (e) {
    out += line + "\tERROR: " + String(e.message).replace(/\s+/g, " ");
  }
  out += "\n";
}
process.stdout.write(out);
