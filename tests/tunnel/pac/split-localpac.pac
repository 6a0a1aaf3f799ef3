
var PassThroughFunc = (function () {
var FindProxyForURL;
// FindProxyForURL { decides below
function IsIpAddress(h) { return false; }
function FindProxyForURL(url, host) {
  if (shExpMatch(host, "*.local.example")) return "DIRECT";
  return "PROXY 192.0.2.77:8080";
}
// end
;
return typeof FindProxyForURL == "function" ? FindProxyForURL :
    function (url, host) { return "DIRECT"; };
})();

//All Functions are coded for safari
function convert_addr(ipchars) {
    var bytes = ipchars.split(".");
    var result = ((bytes[0] & 0xff) << 24) |
                 ((bytes[1] & 0xff) << 16) |
                 ((bytes[2] & 0xff) << 8) |
                 (bytes[3] & 0xff);
    return result >>> 0;
}

function IsIpAddress(host) {
    var parts = host.split(".");
    if (parts.length != 4) {
        return false;
    }
    for (var i = 0; i < 4; i++) {
        if (!/^[0-9]{1,3}$/.test(parts[i]) || parseInt(parts[i], 10) >= 256) {
            return false;
        }
    }
    return true;
}

function IsIpv6Address(host) {
    return host.split(":").length > 2;
}

function ipv6ToBinary(ipv6) {
    var halves = ipv6.split("::");
    var head = halves[0].length > 0 ? halves[0].split(":") : [];
    var tail = halves.length > 1 && halves[1].length > 0 ? halves[1].split(":") : [];
    var groups = head;
    if (halves.length > 1) {
        for (var z = head.length + tail.length; z < 8; z++) {
            groups.push("0");
        }
        groups = groups.concat(tail);
    }
    var bits = "";
    for (var i = 0; i < groups.length; i++) {
        var b = (parseInt(groups[i], 16) & 0xffff).toString(2);
        while (b.length < 16) {
            b = "0" + b;
        }
        bits += b;
    }
    return bits;
}

function isIPv6InSubnet(ipv6, subnet, prefixLength) {
    var n = parseInt(prefixLength, 10);
    return ipv6ToBinary(ipv6).substring(0, n) == ipv6ToBinary(subnet).substring(0, n);
}

function GetMatchingIpRule(host, rules) {
    var h = convert_addr(host);
    for (var i = 0; i < rules.length; i++) {
        if (convert_addr(rules[i].range[0]) <= h && h <= convert_addr(rules[i].range[1])) {
            return rules[i];
        }
    }
    return 0;
}

function GetMatchingIpv6Rule(host, rules) {
    for (var i = 0; i < rules.length; i++) {
        if (isIPv6InSubnet(host, rules[i].range[0], rules[i].range[1])) {
            return rules[i];
        }
    }
    return 0;
}

function GetMatchingHostRule(host, rules) {
    for (var i = 0; i < rules.length; i++) {
        if (shExpMatch(host, rules[i].string)) {
            return rules[i];
        }
    }
    return 0;
}

function GetMatchingDomainRule(host, rules) {
    for (var i = 0; i < rules.length; i++) {
        var s = rules[i].string;
        if (s.indexOf("*") >= 0 ? shExpMatch(host, s) : dnsDomainIs(host, s)) {
            return rules[i];
        }
    }
    return 0;
}

function Rule(ruleString, include) {
    this.range = ruleString.split(/[-\/]/);
    this.include = (include == false ? false : true);
    this.string = ruleString;
}

function FindProxyForURL(url, host) {
    url = url.toLowerCase();
    host = host.toLowerCase();
    var noproxy = false;
    var rule = 0;
    var IpRules     = [new Rule("203.0.113.7-203.0.113.7", false),
new Rule("200.0.0.0-200.0.0.0", true),
new Rule("192.0.0.0-199.255.255.255", true),
new Rule("128.0.0.0-191.255.255.255", true),
new Rule("128.0.0.0-255.255.255.255", false),
new Rule("112.0.0.0-127.255.255.255", true),
new Rule("104.0.0.0-111.255.255.255", true),
new Rule("100.0.0.0-103.255.255.255", true),
new Rule("64.0.0.0-127.255.255.255", false),
new Rule("32.0.0.0-63.255.255.255", false),
new Rule("16.0.0.0-31.255.255.255", false),
new Rule("10.9.0.0-10.9.255.255", false),
new Rule("10.0.0.0-10.255.255.255", true),
new Rule("8.0.0.0-15.255.255.255", false),
new Rule("4.0.0.0-7.255.255.255", false),
new Rule("2.0.0.0-3.255.255.255", false),
new Rule("1.0.0.0-1.255.255.255", false)
];
    var Ip6Rules    = [new Rule("2001:db8::/32", true),
new Rule("2001:db8:1::/48", false),
new Rule("2000::/4", false),
new Rule("3000::/4", false)
];
    var HostRules   = [new Rule("intranet", true),
new Rule("*.wild.example", true),
new Rule("mail.corp.example", false)
];
    var DomainRules = [new Rule("corp.example", true),
new Rule("corp.example", true),
new Rule("corp.example", true),
new Rule("ext.corp.example", false)
];
    var UrlRules    = [];

    if (IsIpAddress(host)) {
        if (isInNet(host, "127.0.0.0", "255.0.0.0")) {
            noproxy = true;
        } else {
            rule = GetMatchingIpRule(host, IpRules);
            noproxy = rule ? rule.include : false;
        }
    } else if (IsIpv6Address(host)) {
        if (host == "::1") {
            noproxy = true;
        } else {
            rule = GetMatchingIpv6Rule(host, Ip6Rules);
            noproxy = rule ? rule.include : false;
        }
    } else {
        rule = GetMatchingHostRule(url, UrlRules);
        if (!rule) {
            rule = GetMatchingHostRule(host, HostRules);
        }
        if (!rule) {
            rule = GetMatchingDomainRule(host, DomainRules);
        }
        noproxy = rule ? rule.include : false;
    }

    if (noproxy) {
        return "DIRECT";
    }
    return PassThroughFunc(url, host);
}
