#!/usr/bin/env python3
"""Every whole-process comparison of bench/run.sh, each against its reference in the same
interleaved run, printed as one table of ratios (ours / reference; below 1 is better for time
and memory) with min, median and max over the rounds.

    compare.py <build-dir>       (run by bench/run.sh inside a session bus)
Environment: TW_BENCH_ROUNDS (default 5), TW_BENCH_RUNS (timed runs a side a round, default 15),
TW_BENCH_SSH (0 skips the SSH server and tunnel benchmarks).
The exec rows of the real application need a development build
(-DTESSELWICK_APP_IDENTIFIER=local.tesselwick.vorra): the service double takes the port of its
development service address.
"""
import base64
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

build = os.path.abspath(sys.argv[1])
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
bin_dir = os.path.join(build, "bin")
bench_dir = os.path.join(build, "bench")
ctl = os.path.join(bin_dir, "tesselwickctl")
rounds = int(os.environ.get("TW_BENCH_ROUNDS", "5"))
runs = int(os.environ.get("TW_BENCH_RUNS", "15"))
work = tempfile.mkdtemp(prefix="tw-bench-")
os.chmod(work, 0o700)
started = []  # processes of ours, ended at exit
table = {}  # name -> (goal, [ratios])


def add(name, goal, ratio):
    table.setdefault(name, (goal, []))[1].append(ratio)
    print(f"  {name}: {ratio:.3f}", flush=True)


def spawn(cmd, env=None, **kw):
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True, **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if p in started:
        started.remove(p)


def wait_for(check, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


def quiet_ok(cmd, env=None):
    return subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def start_display(size):
    for n in range(300 + os.getpid() % 300, 700):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
    else:
        sys.exit("no free X display number")
    display = f":{n}"
    x = spawn(["Xvfb", display, "-screen", "0", f"{size}x24", "-nolisten", "tcp"])
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")
    if not wait_for(lambda: quiet_ok(["xdotool", "getmouselocation"], env)):
        sys.exit("Xvfb did not come up")
    wm = spawn(["openbox"], env=env)
    return x, wm, env


def start_app(env, tag):
    folder = os.path.join(work, tag)
    for sub in ("home", "config", "data", "runtime"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    os.chmod(os.path.join(folder, "runtime"), 0o700)
    app_env = dict(env, HOME=f"{folder}/home", XDG_CONFIG_HOME=f"{folder}/config",
                   XDG_DATA_HOME=f"{folder}/data", XDG_RUNTIME_DIR=f"{folder}/runtime")
    app = spawn([os.path.join(bin_dir, "tesselwick_app")], env=app_env)
    ctl_env = dict(env, TESSELWICK_BRIDGE_SOCKET=f"{folder}/runtime/tesselwick-control-{app.pid}")
    if not wait_for(lambda: quiet_ok([ctl, "bridge", "status", "--json"], ctl_env)):
        sys.exit("the application's control bridge did not come up")
    return app, ctl_env


def timed(cmd, env):
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.stdout


def interleaved(ours, theirs, env_ours, env_theirs, n=runs):
    """Median seconds of each side, runs alternating, and each side's last output."""
    a, b, out_a, out_b = [], [], b"", b""
    timed(ours, env_ours), timed(theirs, env_theirs)  # warm-up
    for _ in range(n):
        t, out_a = timed(ours, env_ours)
        a.append(t)
        t, out_b = timed(theirs, env_theirs)
        b.append(t)
    return statistics.median(a), statistics.median(b), out_a, out_b


def round_trip():
    print("== in-process control round trip vs a bare Unix-socket echo (and one with a hand-off)",
          flush=True)
    for _ in range(rounds):
        out = subprocess.run([os.path.join(bench_dir, "bench_control_roundtrip"),
                              "--benchmark_filter=VsSocketEcho", "--benchmark_format=json"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        both = json.loads(out)["benchmarks"][0]
        add("control round trip p50 vs socket echo", "<= 1.5",
            both["p50_us"] / both["floor_p50_us"])
        add("control round trip p99 vs socket echo", "<= 1.5",
            both["p99_us"] / both["floor_p99_us"])
        # No goal: how much the bridge's hand-off to its control thread costs by itself.
        add("socket echo with a hand-off, p50 vs socket echo", "-",
            both["handoff_floor_p50_us"] / both["floor_p50_us"])
        add("socket echo with a hand-off, p99 vs socket echo", "-",
            both["handoff_floor_p99_us"] / both["floor_p99_us"])


def screen(size, goal, with_others):
    print(f"== screen {size}", flush=True)
    x, wm, env = start_display(size)
    floor = os.path.join(bench_dir, "bench_floor_screen")
    subprocess.run([floor, "--paint"], env=env, check=True)
    app, ctl_env = start_app(env, f"screen-{size}")
    try:
        for _ in range(rounds):
            ours_s, floor_s, ours_out, floor_out = interleaved(
                [ctl, "screen", "--json"], [floor], ctl_env, env)
            add(f"screen --json {size} vs XShm+libpng 6", goal, ours_s / floor_s)
            ours_png = base64.b64decode(json.loads(ours_out)["data"]["image"]["base64"])
            floor_png = base64.b64decode(floor_out.strip())
            add(f"PNG size {size} vs libpng 6", "<= 1.05", len(ours_png) / len(floor_png))
            if with_others:
                ours_s, import_s, _, _ = interleaved(
                    [ctl, "screen", "--json"], ["import", "-window", "root", "png:-"],
                    ctl_env, env)
                add(f"screen --json {size} vs ImageMagick import", "< 1", ours_s / import_s)
                ours_s, xdo_s, _, _ = interleaved(
                    [ctl, "bridge", "status", "--json"], ["xdotool", "getmouselocation"],
                    ctl_env, env, n=runs * 4)
                add("bridge status --json vs xdotool getmouselocation", "~ 1", ours_s / xdo_s)
    finally:
        for p in (app, wm, x):
            stop(p)


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    kids.append(int(entry))
            except (OSError, IndexError):
                pass
    return kids


def tree(pid):
    out = [pid]
    for kid in children(pid):
        out += tree(kid)
    return out


def rollup(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                m = re.match(r"(\w+):\s+(\d+) kB", line)
                if m:
                    values[m.group(1)] = int(m.group(2))
    except OSError:
        pass
    return values


def web_private(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
        except OSError:
            continue
        r = rollup(p)
        total += r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
    return total


def tree_pss(pid):
    return sum(rollup(p).get("Pss", 0) for p in tree(pid))


def memory():
    print("== memory after start vs a minimal GTK 3 + WebKitGTK 4.1 window", flush=True)
    x, wm, env = start_display("1920x1080")
    try:
        for i in range(rounds):
            floor_home = os.path.join(work, f"floor-{i}")
            os.makedirs(floor_home, exist_ok=True)
            floor_env = dict(env, HOME=floor_home, XDG_CACHE_HOME=f"{floor_home}/cache",
                             XDG_DATA_HOME=f"{floor_home}/data")
            floor = spawn([os.path.join(bench_dir, "bench_floor_web")], env=floor_env)
            app, _ = start_app(env, f"memory-{i}")
            # Both pages loaded and settled.
            wait_for(lambda: web_private(app.pid) > 0 and web_private(floor.pid) > 0)
            time.sleep(8)
            add("web process private memory vs floor", "<= 1.3",
                web_private(app.pid) / max(1, web_private(floor.pid)))
            add("whole tree PSS after start vs floor", "<= 1.25",
                tree_pss(app.pid) / max(1, tree_pss(floor.pid)))
            stop(app)
            stop(floor)
    finally:
        for p in (wm, x):
            stop(p)


def ssh():
    print("== desktop SSH server vs OpenSSH sshd, tunnel vs an OpenSSH forward", flush=True)
    for _ in range(rounds):
        out = subprocess.run([os.path.join(bench_dir, "bench_ssh")], stdout=subprocess.PIPE,
                             text=True).stdout
        for line in out.splitlines():
            m = re.match(r"(exec round trip, multiplexed|100 MiB stdout throughput)\s+\S+\s+"
                         r"\S+\s+([\d.]+)", line)
            if m:
                goal = "<= 0.9" if m.group(1).startswith("exec") else ">= 1.2"
                add(f"ssh {m.group(1)} vs sshd (empty HOME)", goal, float(m.group(2)))
        out = subprocess.run([os.path.join(bench_dir, "bench_tunnel")], stdout=subprocess.PIPE,
                             text=True).stdout
        for pattern, name, goal in (
                (r"  ratio tunnel / OpenSSH\s+([\d.]+)",
                 "tunnel upload throughput vs OpenSSH forward", ">= 1.2"),
                (r"download ratio tunnel / OpenSSH\s+([\d.]+)",
                 "tunnel download throughput vs OpenSSH forward", ">= 1.2"),
                (r"exec ratio tunnel / OpenSSH\s+([\d.]+)",
                 "exec round trip through the tunnel vs OpenSSH forward", "<= 0.9")):
            m = re.search(pattern, out)
            if m:
                add(name, goal, float(m.group(1)))

def cache_value(name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def listening_ports(pid):
    """The TCP ports the process listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    ports = []
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in list(f)[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.append(int(fields[1].split(":")[1], 16))
    return ports


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_service_double(port):
    """The service double of the tests, in this process, on the build's development port."""
    sys.path.insert(0, os.path.join(source, "tests", "service_double"))
    import service_double
    server = service_double.Server(("127.0.0.1", port), service_double.Handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    return service_double.STATE, server


def app_exec():
    print("== exec round trip against tesselwick_app: direct vs sshd, its tunnel vs an OpenSSH "
          "forward", flush=True)
    identifier = cache_value("TESSELWICK_APP_IDENTIFIER")
    if identifier != "local.tesselwick.vorra":
        print(f"  skipped: the build's identifier is {identifier}; configure it with "
              "-DTESSELWICK_APP_IDENTIFIER=local.tesselwick.vorra", flush=True)
        return
    url = urllib.parse.urlsplit(cache_value("TESSELWICK_DEVELOPMENT_SERVICE_URL"))
    try:
        state, server = start_service_double(url.port or 80)
    except OSError as e:
        print(f"  skipped: the development service port {url.port or 80} is taken ({e}); "
              "configure the build with its own -DTESSELWICK_DEVELOPMENT_SERVICE_URL", flush=True)
        return
    folder = os.path.join(work, "app-exec")
    peers_process = subprocess.Popen(
        [os.path.join(bench_dir, "bench_app_peers"), f"{folder}/data/local.tesselwick.vorra"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    started.append(peers_process)
    masters, app, wm, x = [], None, None, None
    try:
        peers = json.loads(peers_process.stdout.readline() or "null")
        if not peers:
            sys.exit("bench_app_peers did not start")
        state.defaults[("PUT", "/connectors/capabilities/computer")] = {
            "status": 200, "json": peers["answer"]}
        x, wm, env = start_display("1920x1080")
        app, _ = start_app(env, "app-exec")
        if not wait_for(lambda: accepts(peers["tunnelPort"])):
            sys.exit("the application's tunnel did not come up")
        ports = listening_ports(app.pid)
        if len(ports) != 1:
            sys.exit(f"the application listens on {ports}, not on one SSH port")
        known = os.path.join(folder, "known_hosts")
        with open(known, "w") as f:
            f.write(f"[127.0.0.1]:{ports[0]} {peers['applicationHostKey']}\n"
                    f"[localhost]:{peers['tunnelPort']} {peers['applicationHostKey']}\n"
                    f"[127.0.0.1]:{peers['sshdPort']} {peers['sshdHostKey']}\n"
                    f"[localhost]:{peers['forwardPort']} {peers['sshdHostKey']}\n")

        def road(name, host, port, user):
            control = os.path.join(folder, f"mux-{name}")
            args = ["ssh", "-F", "/dev/null", "-i", peers["agentKey"], "-o", "IdentitiesOnly=yes",
                    "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                    "-o", f"UserKnownHostsFile={known}", "-o", "GlobalKnownHostsFile=/dev/null",
                    "-o", f"ControlPath={control}", "-p", str(port), f"{user}@{host}"]
            masters.append(spawn(args[:1] + ["-M", "-N"] + args[1:]))
            if not wait_for(lambda: os.path.exists(control)):
                sys.exit(f"the OpenSSH client's master for {name} did not come up")
            return args + ["true"]

        direct = road("app", "127.0.0.1", ports[0], "tesselwick")
        sshd = road("sshd", "127.0.0.1", peers["sshdPort"], peers["sshdUser"])
        tunnel = road("tunnel", "localhost", peers["tunnelPort"], "tesselwick")
        forward = road("forward", "localhost", peers["forwardPort"], peers["sshdUser"])
        for _ in range(rounds):
            ours_s, theirs_s, _, _ = interleaved(direct, sshd, env, env)
            print(f"  application {ours_s * 1e3:.2f} ms, sshd {theirs_s * 1e3:.2f} ms", flush=True)
            add("app exec round trip, multiplexed, vs sshd", "<= 0.9", ours_s / theirs_s)
            ours_s, theirs_s, _, _ = interleaved(tunnel, forward, env, env)
            print(f"  application's tunnel {ours_s * 1e3:.2f} ms, OpenSSH forward "
                  f"{theirs_s * 1e3:.2f} ms", flush=True)
            add("app exec through its tunnel vs OpenSSH forward", "<= 0.9", ours_s / theirs_s)
    finally:
        for p in masters + [app, wm, x]:
            if p:
                stop(p)
        # Closing its input ends the peers and what they started.
        peers_process.stdin.close()
        try:
            peers_process.wait(20)
        except subprocess.TimeoutExpired:
            pass
        stop(peers_process)
        server.shutdown()
        server.server_close()


def main():
    try:
        round_trip()
        screen("1920x1080", "<= 0.5", with_others=True)
        screen("3840x2160", "<= 0.35", with_others=False)
        memory()
        if os.environ.get("TW_BENCH_SSH", "1") != "0":
            ssh()
            app_exec()
    finally:
        for p in list(started):
            stop(p)
        subprocess.run(["rm", "-rf", work])
    load = os.getloadavg()
    print(f"\nratios, ours / reference, {rounds} rounds (load average now "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores)")
    print(f"{'measure':52} {'goal':>8} {'min':>7} {'median':>7} {'max':>7}")
    for name, (goal, ratios) in table.items():
        print(f"{name:52} {goal:>8} {min(ratios):7.3f} {statistics.median(ratios):7.3f} "
              f"{max(ratios):7.3f}")


main()
