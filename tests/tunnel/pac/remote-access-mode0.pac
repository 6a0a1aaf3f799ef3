
var PassThroughFunc = (function () {
var FindProxyForURL;
/* { the appliance's proxies */
FindProxyForURL = function (url, host) {
  if (dnsDomainIs(host, ".corp.example")) return "PROXY 10.1.2.9:8080";
  return "DIRECT";
};

;
return typeof FindProxyForURL == "function" ? FindProxyForURL :
    function (url, host) { return "DIRECT"; };
})();

function FindProxyForURL(url, host) {
    if (host == "vpn.appliance.example") {
        return "DIRECT";
    }

    if (isInNet(host, "203.0.113.7", "255.255.255.255")) {
        return "DIRECT";
    }

    if (isInNet(host, "200.0.0.0", "255.255.255.255")) {
        return "DIRECT";
    }

    if (isInNet(host, "192.0.0.0", "248.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "128.0.0.0", "192.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "128.0.0.0", "128.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "112.0.0.0", "240.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "104.0.0.0", "248.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "100.0.0.0", "252.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "64.0.0.0", "192.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "32.0.0.0", "224.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "16.0.0.0", "240.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "10.9.0.0", "255.255.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "10.0.0.0", "255.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "8.0.0.0", "248.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "4.0.0.0", "252.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "2.0.0.0", "254.0.0.0")) {
        return "DIRECT";
    }

    if (isInNet(host, "1.0.0.0", "255.0.0.0")) {
        return "DIRECT";
    }

    return PassThroughFunc(url, host);
}
