"""The whole tunnel in the namespaces of tools/tunnel-sandbox.sh: the
appliance simulator with its tun device, the resource host's servers, the
real service driven by tools/ui_peer.py, and snapshots of the client
namespace's host state.

Used by the end-to-end tests (tests/e2e/whole_tunnel_test.py), the cycle
script (tools/tunnel-cycles.py) and the demonstration (tools/demo.sh). Must
run inside tunnel-sandbox.sh (QV_APPL_PID and QV_RES_PID set); every wait is
bounded, every process started here is ended by close().
"""

import base64
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tls_test_server  # noqa: E402
import ui_peer  # noqa: E402
from ipcwire import IpcType  # noqa: E402

PYTHON = "/usr/bin/python3"

# Addresses of the layout (tools/tunnel-sandbox.sh).
APPLIANCE = "198.18.0.2"
APPLIANCE6 = "2001:db8:18::2"
APPLIANCE_PORT = 443
APPLIANCE_NAME = "vpn.test"  # in the sandbox's hosts file; the test certificate's name
RESOURCE4 = "10.10.0.10"
RESOURCE6 = "fd00:10::10"
DNS4 = "10.10.0.53"
DNS6 = "fd00:10::53"
VIP4 = "10.200.0.5"
VIP6 = "fd00:200::5"
INTERNET4 = "203.0.113.1"   # beyond the LAN router: the "rest" of split tunnelling
LAN_GATEWAY4 = "192.0.2.1"
RESOURCE_NAME = "res.corp.test"
SUFFIX = "corp.test"
TOKEN = bytes(range(16))
RESOLV = "/etc/resolv.conf"
BACKUP = RESOLV + ".Vantorel"
DROPIN_DIR = "/etc/systemd/resolved.conf.d"
DROPIN = os.path.join(DROPIN_DIR, "tessarine.conf")

# The appliance's configuration of the two modes (scenario lines).
SPLIT = ["version 1.2", "mode 1", "vip4 " + VIP4, "vip6 " + VIP6, "dns " + DNS4, "suffix " + SUFFIX,
         "rule SUBNET=10.10.0.0/24", "rule SUBNET=fd00:10::/64"]
REDIRECT_ALL = ["version 1.2", "mode 0", "vip4 " + VIP4, "vip6 " + VIP6, "dns " + DNS4, "suffix " + SUFFIX,
                "rule SUBNET=fd00:10::/64"]


def in_layout():
    return bool(os.environ.get("QV_APPL_PID") and os.environ.get("QV_RES_PID"))


def ns(which):
    """The nsenter prefix of the appliance ("appl") or resource ("res") namespace."""
    pid = os.environ["QV_APPL_PID" if which == "appl" else "QV_RES_PID"]
    return ["nsenter", "-t", pid, "-n"]


def run(cmd, timeout=30, check=False):
    """Runs cmd (a list) bounded; (status, output)."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)
    except subprocess.TimeoutExpired:
        return 124, "timed out: %s" % " ".join(cmd)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stdout))
    return r.returncode, r.stdout


def binary_dir():
    return os.environ.get("QV_BINARY_DIR") or os.path.join(HERE, "..", "build")


# ---------------------------------------------------------------- host state

def host_state():
    """What a tunnel may change in the client namespace, in comparable form."""
    state = {}
    state["routes"] = run(["ip", "-d", "route", "show", "table", "all"])[1]
    state["routes6"] = run(["ip", "-d", "-6", "route", "show", "table", "all"])[1]
    state["links"] = run(["ip", "-d", "link"])[1]
    if os.path.islink(RESOLV):
        state["resolv"] = ("link", os.readlink(RESOLV))
    elif os.path.exists(RESOLV):
        with open(RESOLV, "rb") as f:
            state["resolv"] = ("file", oct(os.stat(RESOLV).st_mode), f.read())
    else:
        state["resolv"] = ("missing",)
    state["backup"] = os.path.exists(BACKUP)
    dropins = []
    if os.path.isdir(DROPIN_DIR):
        for name in sorted(os.listdir(DROPIN_DIR)):
            with open(os.path.join(DROPIN_DIR, name), "rb") as f:
                dropins.append((name, f.read()))
    state["dropin"] = dropins
    return state


def state_diff(before, after):
    """Readable differences of two host_state() results ("" when equal)."""
    out = []
    for key in before:
        if before[key] != after.get(key):
            out.append("%s:\n  before: %r\n  after:  %r" % (key, before[key], after.get(key)))
    return "\n".join(out)


def tun_links():
    """Names of the client namespace's tun devices."""
    return sorted(n for n in os.listdir("/sys/class/net") if os.path.exists("/sys/class/net/%s/tun_flags" % n))


def route_dev(address):
    """The device the client namespace would send to address through."""
    out = run(["ip", "route", "get", address])[1]
    m = re.search(r"\bdev (\S+)", out)
    return m.group(1) if m else None


# ------------------------------------------------------------- the servers

class Process:
    """A background process whose stdout lines are collected in a file."""

    def __init__(self, cmd, name):
        self.log = tempfile.NamedTemporaryFile(prefix="qv-wt-%s-" % name, suffix=".log", delete=False)
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.name = name

    def text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def wait_line(self, pattern, timeout=10.0):
        """The first match of the regular expression in the output, or None."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text(), re.M)
            if m or time.monotonic() > deadline:
                return m
            if self.proc.poll() is not None:
                return re.search(pattern, self.text(), re.M)
            time.sleep(0.05)

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    def close(self):
        self.stop()
        self.log.close()
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


IPERF6_PORT = 5202


class Resources:
    """The resource host's servers: iperf3 (the benchmarks' and hand runs';
    the transfers below start their own) and the DNS server (ping needs none)."""

    def __init__(self):
        # Bound to the resource address: the host's addresses sit on lo, so a
        # UDP answer from an unbound socket would leave with the link's
        # address, which the client's connected socket does not take.
        self.iperf = Process(ns("res") + ["iperf3", "-s", "--forceflush", "-B", RESOURCE4], "iperf3")
        # IPv6 transfers have a server of their own, so that one family's
        # test never waits for the other's to be wound up.
        self.iperf6 = Process(ns("res") + ["iperf3", "-s", "--forceflush", "-B", RESOURCE6,
                                           "-p", str(IPERF6_PORT)], "iperf3-6")
        self.dns = Process(ns("res") + [PYTHON, os.path.join(HERE, "appliance", "resource_dns.py"),
                                        "--listen", DNS4, "--listen", DNS6, "--lifetime", "3600"], "dns")
        if not self.dns.wait_line(r"^listening", 10) or not self.iperf.wait_line(r"listening", 10) \
                or not self.iperf6.wait_line(r"listening", 10):
            raise RuntimeError("resource servers did not start:\n%s\n%s" % (self.dns.text(), self.iperf.text()))

    def close(self):
        self.iperf.close()
        self.iperf6.close()
        self.dns.close()


class Simulator:
    """qv_appliance in the appliance namespace with the tun device qvsim0."""

    def __init__(self, certs, steps, connections=1, timeout=60, extra=(), port=APPLIANCE_PORT, tun="qvsim0"):
        """port: another than the appliance's own for a second simulator
        beside the first; tun None: the packets go nowhere (qvsim0 can be
        attached once)."""
        exe = os.path.join(binary_dir(), "tools", "appliance", "qv_appliance")
        cmd = ns("appl") + [exe, "--cert", os.path.join(certs, "server-chain.pem"),
                            "--key", os.path.join(certs, "server.key"), "--listen", APPLIANCE,
                            "--port", str(port)] + (["--tun", tun] if tun else []) + [
                            "--connections", str(connections),
                            "--timeout", str(timeout), "--step", "token " + TOKEN.hex()] + list(extra)
        for s in steps:
            cmd += ["--step", s]
        self.process = Process(cmd, "appliance")
        if not self.process.wait_line(r"^listening \d+", 10):
            text = self.process.text()
            self.process.close()
            raise RuntimeError("qv_appliance did not start: %s" % text)

    def lines(self):
        return self.process.text().splitlines()

    def event(self, prefix):
        return next((l for l in self.lines() if l.startswith(prefix)), None)

    def wait(self, pattern, timeout=20.0):
        return self.process.wait_line(pattern, timeout)

    def violations(self):
        return [l for l in self.lines() if l.startswith("violation")]

    def finish(self, timeout=30.0):
        try:
            self.process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.stop()
        return self.process.proc.returncode

    def close(self):
        self.process.close()


class OpenVpn:
    """OpenVPN 2.6 beside our tunnel, for the benchmarks: its server in the
    appliance namespace, its client here, AES-128-GCM with the test
    certificates, and the route to the resources through its tun device.
    proto: "tcp" or "udp"; the data channel stays in userspace (no DCO), as
    ours does."""

    def __init__(self, certs, proto):
        c = certs
        common = ["--dev", "tun", "--data-ciphers", "AES-128-GCM", "--cipher", "AES-128-GCM", "--verb", "3",
                  "--ping", "10", "--ping-restart", "60", "--tun-mtu", "1500", "--disable-dco"]
        tcp = proto == "tcp"
        self.client = None
        self.server = Process(ns("appl") + [
            "openvpn", "--proto", "tcp-server" if tcp else "udp", "--local", APPLIANCE, "--lport", "1194",
            "--ifconfig", "10.201.0.1", "10.201.0.2", "--tls-server", "--ca", os.path.join(c, "clientca.pem"),
            "--cert", os.path.join(c, "server.pem"), "--key", os.path.join(c, "server.key"),
            "--dh", "none"] + common, "ovpn-server")
        try:
            ready = r"Listening for incoming TCP connection|TCPv4_SERVER link local" if tcp \
                else r"UDPv4 link local \(bound\)"
            if not self.server.wait_line(ready, 15):
                raise RuntimeError("openvpn server did not start:\n" + self.server.text()[-2000:])
            self.client = Process([
                "openvpn", "--proto", "tcp-client" if tcp else "udp", "--remote", APPLIANCE, "1194"]
                + ([] if tcp else ["--nobind"]) + [
                "--ifconfig", "10.201.0.2", "10.201.0.1", "--tls-client", "--ca", os.path.join(c, "ca.pem"),
                "--cert", os.path.join(c, "client.pem"), "--key", os.path.join(c, "client.key"),
                "--verify-x509-name", APPLIANCE_NAME, "name", "--route", "10.10.0.0", "255.255.255.0"] + common,
                "ovpn-client")
            if not self.client.wait_line(r"Initialization Sequence Completed", 30):
                raise RuntimeError("openvpn client did not connect:\n" + self.client.text()[-3000:])
            used = self.client.wait_line(r"Data Channel: [Cc]ipher '[^']+'", 2)
            self.cipher = used.group(0) if used else "(cipher line not found)"
        except Exception:
            self.close()
            raise

    @staticmethod
    def tun(process):
        """The tun device an openvpn process opened."""
        m = re.search(r"TUN/TAP device (\S+) opened", process.text())
        return m.group(1) if m else ""

    def close(self):
        for p in (self.client, self.server):
            if p:
                p.close()


# ---------------------------------------------------------------- the service

class ServiceCopy:
    """Test certificates and a copy of the built service whose cert.pem is the
    test CA, in temporary directories."""

    def __init__(self):
        self.certs = tempfile.mkdtemp(prefix="qv-wt-certs-")
        if not tls_test_server.make_certs(self.certs):
            raise RuntimeError("test certificates could not be made (no openssl)")
        self.bindir = tempfile.mkdtemp(prefix="qv-wt-bin-")
        exe = os.path.join(binary_dir(), "QuorvaneConnect")
        shutil.copy2(exe, os.path.join(self.bindir, "QuorvaneConnect"))
        shutil.copy2(os.path.join(self.certs, "ca.pem"), os.path.join(self.bindir, "cert.pem"))
        self.exe = os.path.join(self.bindir, "QuorvaneConnect")

    def close(self):
        shutil.rmtree(self.certs, True)
        shutil.rmtree(self.bindir, True)


class Tunnel:
    """One service process and its user-interface peer, for one or more tunnels."""

    def __init__(self, service, app_dir=None, timeout=30.0, out=None, sddns=False, debug=True):
        self.own_app = app_dir is None
        self.app = app_dir or tempfile.mkdtemp(prefix="qv-wt-app-")
        home = os.path.join(self.app, "QuorvaneConnect")
        os.makedirs(home, exist_ok=True)
        marker = os.path.join(home, "qrc.sddns")
        if sddns:
            open(marker, "w").close()
        elif os.path.exists(marker):
            os.unlink(marker)
        # debug: log at level D (the tests read the log); off for measurements.
        self.peer = ui_peer.UiPeer(service.exe, app_dir=self.app, debug=debug, out=out, timeout=timeout)
        self.peer.cert_answer = 1
        self.peer.start()
        self.peer.init(log_level=1 if debug else None)
        self.timeout = timeout
        self.statuses = []
        self.error = None  # the last Error message's record

    def pid(self):
        return self.peer.service_pid or self.peer.child.pid

    def log(self):
        return self.peer.service_log()

    def connect(self, server=None):
        self.peer.connect(server or "%s:%d" % (APPLIANCE_NAME, APPLIANCE_PORT), no_proxy=1)

    def start(self, connect=True, server=None):
        """Connect (unless done) and StartTunnel to server ("host:port", the
        appliance by name unless given); the StartTunnel answer."""
        server = server or "%s:%d" % (APPLIANCE_NAME, APPLIANCE_PORT)
        if connect:
            self.connect(server)
        p = self.peer
        p.send_msg(IpcType.StartTunnel, {"server": server,
                                         "session_token": p.encrypt(base64.b64encode(TOKEN).decode()),
                                         "tp_ver_neg": 1})
        return self.until(IpcType.StartTunnel)

    def until(self, mtype, timeout=None):
        """Messages up to one of mtype, answering questions on the way; a
        Disconnect notice that comes first raises with its error."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ui_peer.PeerTimeout("no %s within the time" % mtype)
            m = self.peer.recv(left)
            if m.type == mtype:
                return m
            if m.type == IpcType.TunnelStatus:
                self.statuses.append(m.byte(1))
            elif m.type == IpcType.Disconnect:
                raise ui_peer.PeerError("session ended: %r" % ui_peer.error_record(ui_peer.nested_error(m)))
            elif m.type == IpcType.Error:
                self.error = ui_peer.error_record(m)
                raise ui_peer.PeerError("error: %r" % self.error)
            elif m.type in (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert):
                self.peer.answer(m)

    def end(self):
        """Disconnects and waits for the service to exit, as far as it can;
        then close()."""
        try:
            self.peer.disconnect()
            self.peer.wait_exit(20)
        except Exception:  # already gone: close() still cleans up
            pass
        self.close()

    def close(self):
        self.peer.close()
        if self.own_app:
            shutil.rmtree(self.app, True)


# --------------------------------------------------------- traffic probes

class TunnelTestCase(unittest.TestCase):
    """One copy of the service and one resource host for a whole test class."""
    service = resources = None

    @classmethod
    def setUpClass(cls):
        cls.service = ServiceCopy()
        cls.resources = Resources()

    @classmethod
    def tearDownClass(cls):
        for x in (cls.resources, cls.service):
            if x:
                x.close()

    def simulator(self, steps, **kw):
        """A simulator playing steps, closed at the test's end."""
        s = Simulator(self.service.certs, steps, **kw)
        self.addCleanup(s.close)
        return s

    def tunnel(self, **kw):
        """A service process with its peer, closed at the test's end."""
        t = Tunnel(self.service, timeout=40, **kw)
        self.addCleanup(t.close)
        return t

    def up(self, steps, sim_kw=None, **kw):
        """A simulator playing steps and a tunnel to it, up; (simulator,
        tunnel). A tunnel that does not come up fails the test with both
        sides' output."""
        sim = self.simulator(steps, **(sim_kw or {}))
        t = self.tunnel(**kw)
        try:
            t.start()
        except Exception as exc:
            self.fail("tunnel did not come up: %s\n%s\n%s" % (exc, "\n".join(sim.lines()), t.log()[-3000:]))
        return sim, t

    def wait_session_end(self, t, timeout=90.0):
        """After a lost tunnel: answers the questions its attempts ask until the
        session reports Disconnect (bounded), then expects the service's exit 0."""
        deadline = time.monotonic() + timeout
        while True:
            self.assertLess(time.monotonic(), deadline, "the lost tunnel did not end the session")
            m = t.peer.recv(deadline - time.monotonic())
            if m.type == IpcType.Disconnect:
                break
            if m.type in (IpcType.CertAccept, IpcType.Authentication, IpcType.ClientCert):
                t.peer.answer(m)
        self.assertEqual(t.peer.wait_exit(20), 0)


def write_by_rename(path, data):
    """As a network manager or DHCP client writes resolv.conf: a new file
    renamed into place."""
    tmp = path + ".qv-new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def ping(address, count=3, timeout=10):
    """True when every echo of `count` was answered."""
    rc, out = run(["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2", "-w", str(timeout), address],
                  timeout=timeout + 5)
    return rc == 0, out


# The one-off iperf3 servers of the transfers take these ports in turn.
IPERF_PORTS = range(5300, 5600)
_iperf_servers = itertools.count()


def _iperf_server(address):
    """A one-off iperf3 server on the resource address, on the next port of
    IPERF_PORTS; (its Process, the port), or (None, its output) when it did
    not start."""
    port = IPERF_PORTS[next(_iperf_servers) % len(IPERF_PORTS)]
    server = Process(ns("res") + ["iperf3", "-s", "-1", "-d", "--forceflush", "-B", address, "-p", str(port)],
                     "iperf3-%d" % port)
    if server.wait_line(r"Server listening on %d" % port, 10):
        return server, port
    server.stop()
    text = server.text()
    server.close()
    return None, "iperf3 server on port %d did not start:\n%s" % (port, text[-1500:])


def _iperf(address, seconds, extra):
    """Runs an iperf3 client to the resource host; (ok, the JSON result or None, output).
    Each attempt has a server of its own: one server for all would answer
    "busy" as long as it holds the control connection of an earlier
    transfer whose last packets are still on their way, or were lost with
    the tunnel that carried them. A reset or refused control connection is
    tried again, five times at most. A failure's output is the server's log,
    then the client's."""
    import json
    for attempt in range(5):
        server, port = _iperf_server(address)
        if server is None:
            return False, None, port
        try:
            rc, out = run(["iperf3", "-c", address, "-p", str(port), "-t", str(seconds), "-J",
                           "--connect-timeout", "5000"] + list(extra), timeout=seconds + 30)
        finally:
            server.stop()
        try:
            result = json.loads(out)
        except ValueError:
            result = None
        # iperf3 -J exits 0 on some failures ("the server is busy"): its JSON tells.
        ok = rc == 0 and isinstance(result, dict) and "error" not in result and "end" in result
        log = server.text()
        server.close()
        if ok:
            return True, result["end"], out
        retried = any(t in out for t in ("control message", "unable to connect", "server is busy", "reset by peer"))
        out = "iperf3 server on port %d:\n%s\niperf3 client:\n%s" % (port, log[-1500:], out)
        if not retried:
            break
        time.sleep(2)
    return False, None, out


def tcp_transfer(address, seconds=2, extra=()):
    """iperf3 TCP to the resource host: (ok, bits per second received, output)."""
    ok, end, out = _iperf(address, seconds, extra)
    try:
        return ok, float(end["sum_received"]["bits_per_second"]), out
    except (TypeError, KeyError):
        return False, 0.0, out


def udp_transfer(address, seconds=1, rate="20M", size=1200):
    """iperf3 UDP to the resource host at `rate` in datagrams of `size` bytes:
    (ok, datagrams that arrived, datagrams sent, output)."""
    ok, end, out = _iperf(address, seconds, ["-u", "-b", rate, "-l", str(size)])
    try:
        sent = int(end["sum"]["packets"])
        return ok, sent - int(end["sum"]["lost_packets"]), sent, out
    except (TypeError, KeyError):
        return False, 0, 0, out


def dns_query(name, server=None, rdtype="A", timeout=5.0):
    """Resolves name (through /etc/resolv.conf, or at server); (addresses, error)."""
    import dns.resolver
    try:
        if server:
            r = dns.resolver.Resolver(configure=False)
            r.nameservers = [server]
        else:
            r = dns.resolver.Resolver(filename=RESOLV)
        r.lifetime = timeout
        answer = r.resolve(name, rdtype, search=server is None)
        return sorted(a.to_text() for a in answer), None
    except Exception as exc:  # the caller reports what failed
        return [], "%s: %s" % (type(exc).__name__, exc)


def process_counts(pid):
    """(open descriptors, threads, VmRSS in kB) of a process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    tasks = len(os.listdir("/proc/%d/task" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, tasks, rss


def reset_peak_rss(pid):
    """Starts the process's peak resident size (VmHWM) again from its
    present size; False when this process may not (it needs root)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss(pid):
    """VmHWM in kB: the most the process has held resident (since the last
    reset_peak_rss)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ------------------------------------------------------------ demonstration

def test_main(tools=(), files=(), modules=()):
    """The main of a whole-tunnel test script: 77 (skipped) with the reason on
    stderr when the layout, the built programs, a command of `tools`, a file of
    `files` or a Python module of `modules` is missing; otherwise the unittest
    run's status (0 or 1), every skipped test named on stderr."""
    import importlib
    missing = []
    if not in_layout():
        missing.append("tools/tunnel-sandbox.sh around it (root, namespaces, /dev/net/tun)")
    for what, path in (("the built service", os.path.join(binary_dir(), "QuorvaneConnect")),
                       ("qv_appliance", os.path.join(binary_dir(), "tools", "appliance", "qv_appliance"))):
        if not os.access(path, os.X_OK):
            missing.append(what)
    missing += [f for f in files if not os.path.exists(f)]
    missing += ["the %s command" % t for t in ("openssl", "ip") + tuple(tools) if shutil.which(t) is None]
    for m in modules:
        try:
            importlib.import_module(m)
        except ImportError:
            missing.append("the Python module %s" % m)
    if missing:
        print("SKIP: needs " + ", ".join(missing), file=sys.stderr)
        return 77
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    for test, reason in result.skipped:
        print("SKIPPED %s: %s" % (test, reason), file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


def demo():
    """The README's demonstration: a tunnel up, traffic through it, the host restored."""
    def show(title, text):
        print("== %s" % title)
        print(text.rstrip() + "\n", flush=True)

    service = ServiceCopy()
    resources = sim = tunnel = None
    try:
        resources = Resources()
        before = host_state()
        show("client namespace before the tunnel: routes", run(["ip", "route"])[1] + run(["ip", "-6", "route"])[1])
        show("/etc/resolv.conf before", before["resolv"][2].decode() if before["resolv"][0] == "file" else str(before["resolv"]))
        sim = Simulator(service.certs, SPLIT + ["expect-shutdown"])
        tunnel = Tunnel(service, timeout=40)
        tunnel.start()
        tun = tun_links()[0]
        show("tunnel up: %s" % tun, run(["ip", "addr", "show", "dev", tun])[1])
        show("routes with the tunnel", run(["ip", "route"])[1] + run(["ip", "-6", "route"])[1])
        with open(RESOLV) as f:
            show("/etc/resolv.conf with the tunnel", f.read())
        ok4, out4 = ping(RESOURCE4, 3)
        ok6, out6 = ping(RESOURCE6, 3)
        show("ping through the tunnel", out4 + out6)
        ok_tcp, bps, out = tcp_transfer(RESOURCE4, seconds=2)
        show("TCP transfer (iperf3, 2 s) to %s" % RESOURCE4,
             "%.1f Mbit/s" % (bps / 1e6) if ok_tcp else "FAILED\n" + out[-1500:])
        addrs, err = dns_query("res")
        show("DNS: 'res' through the tunnel's resolver (search %s)" % SUFFIX, " ".join(addrs) if addrs else err)
        tunnel.peer.disconnect()
        tunnel.peer.wait_exit(20)
        wait_until(lambda: not state_diff(before, host_state()), 10)
        diff = state_diff(before, host_state())
        show("host after Disconnect", "identical to before (routes, links, resolv.conf, drop-in directory)"
             if not diff else "DIFFERS:\n" + diff)
        sim.finish(20)
        show("appliance simulator", "\n".join(l for l in sim.lines() if l.split(" ")[0] in (
            "established", "forwarded", "shutdown-from-client", "done", "violation")))
        good = ok4 and ok6 and ok_tcp and bool(addrs) and not diff and not sim.violations()
        print("demonstration %s" % ("succeeded" if good else "FAILED"))
        return 0 if good else 1
    finally:
        for x in (tunnel, sim, resources, service):
            if x:
                x.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["demo"] and in_layout():
        sys.exit(demo())
    print("usage: tunnel-sandbox.sh -- whole_tunnel.py demo", file=sys.stderr)
    sys.exit(2)
