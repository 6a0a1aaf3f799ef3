
function FindProxyForURL(url, host) {
    if (host == "vpn.appliance.example") {
        return "PROXY 192.0.2.10:3129";
    }

    return "DIRECT";
}

