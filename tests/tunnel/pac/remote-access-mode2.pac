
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

    return PassThroughFunc(url, host);
}
