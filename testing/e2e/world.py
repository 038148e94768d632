"""One end-to-end world: namespaces, a test user, a system bus with polkitd, an X session, the
outside servers, the card image, and the application started as the user starts it."""

import base64
import contextlib
import hashlib
import json
import lzma
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
IMAGE_NAME = "vexmora-rpi-v0.5.0.img.xz"
SLOW_IMAGE_NAME = "vexmora-radxa-zero3-v0.5.0.img.xz"
IMAGE_BYTES = 48 * MIB
BOOT_START, BOOT_BYTES = 1 * MIB, 36 * MIB
CARD_BYTES = 59 * MIB  # a size no other loop device on the machine is likely to have
CMDLINE = b"console=serial0,115200 console=tty1 root=PARTUUID=abcd1234-02 rootfstype=ext4 rootwait\n"
CONFIG = b"[all]\narm_64bit=1\ndtparam=audio=on\n"
DAEMON_VERSION = "1.4.2"
ACTIONS_DIR = "/usr/share/polkit-1/actions"
RULES_DIR = "/etc/polkit-1/rules.d"
# Root-owned, in a root-owned folder: the one way loop devices become targets.
LOOP_SWITCH = "/etc/vexmora-flasher/allow-loop-devices"
BLOCK = "/sys/block"  # where the application lists the machine's disks


# A screenshot or an input event that hangs fails its scenario by name, not the group silently at
# ctest's limit.
X_TOOL_LIMIT = 120


def run(*cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A wait's limit only ends a run whose event never comes: a busy machine (every core taken by
# the other test suites) must never reach it, so no wait gives up sooner than this.
LEAST_WAIT = 120.0


def busy_factor():
    """How many runnable tasks each core has had lately, at least 1."""
    return max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))


def wait_for(what, check, timeout=30.0, interval=0.1, probe=False):
    """Waits for check() to give a true value, and gives it. A probe asks whether something
    happens soon at all; its short limit grows with the machine's load instead."""
    timeout = timeout * busy_factor() if probe else max(timeout, LEAST_WAIT)
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the peer is not there yet
            last = e
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what} (last: {last!r})")


class Failure(Exception):
    pass


class World:
    def __init__(self, app, policy, artifacts):
        self.app_source = app
        self.policy = policy
        self.artifacts = artifacts
        self.procs = []
        self.loops = []
        self.mounts = []
        self.user = None
        self.app = None
        self.cgroup = None
        self.slowed = None
        self.admin_rule = ""  # see admit_password

    # ---- set-up ----

    def start(self):
        run("ip", "link", "set", "lo", "up")
        self.work = tempfile.mkdtemp(prefix="vexmora-e2e-")
        os.chmod(self.work, 0o755)
        os.makedirs(self.artifacts, exist_ok=True)
        self.make_user()
        self.install_app()
        self.start_system_bus()
        self.start_x_session()
        self.make_files()
        self.start_servers()

    def make_user(self):
        name = f"vxe2e{os.getpid() % 100000}"
        home = os.path.join(self.work, "home")
        run("useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/bash",
            "--user-group", name)
        self.user = pwd.getpwnam(name)
        os.makedirs(os.path.join(home, ".ssh"))
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pilot@e2e",
            "-f", os.path.join(home, ".ssh", "id_ed25519"))
        self.ssh_public_key = open(os.path.join(home, ".ssh", "id_ed25519.pub")).read().strip()
        self.runtime_dir = os.path.join(self.work, "run-user")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.home = home
        for d in (home, self.runtime_dir):
            run("chown", "-R", f"{self.user.pw_uid}:{self.user.pw_gid}", d)

    def overlay(self, target, files):
        """Adds files to a system folder inside this mount namespace only."""
        base = tempfile.mkdtemp(dir=self.work)
        upper, workdir = os.path.join(base, "upper"), os.path.join(base, "work")
        os.makedirs(upper)
        os.makedirs(workdir)
        if not os.path.isdir(target):
            os.makedirs(target)
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={target},upperdir={upper},workdir={workdir}", target)
        self.mounts.append(target)
        for name, (source, mode) in files.items():
            dest = os.path.join(target, name)
            shutil.copyfile(source, dest)
            os.chmod(dest, mode)

    def tmpfs(self, target, mode="0755"):
        os.makedirs(target, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", target)
        self.mounts.append(target)

    def admit_loop_devices(self):
        empty = os.path.join(self.work, "empty")
        open(empty, "w").close()
        self.overlay("/etc", {})
        os.makedirs(os.path.dirname(LOOP_SWITCH), mode=0o755, exist_ok=True)
        shutil.copyfile(empty, LOOP_SWITCH)
        os.chmod(LOOP_SWITCH, 0o644)

    def own_block_devices(self):
        """The machine's disks as this mount namespace shows them: its own loop devices only.
        Other runs on the machine attach loop devices too, and with the loop switch on every
        one of them would be a target that comes and goes in the application's list."""
        disks = {n: os.path.realpath(os.path.join(BLOCK, n)) for n in os.listdir(BLOCK)
                 if not n.startswith("loop")}
        self.tmpfs(BLOCK)
        for name, target in disks.items():
            os.symlink(target, os.path.join(BLOCK, name))

    def install_app(self):
        # Where the package puts them: the shipped action covers only the executable it names.
        with open(self.policy) as f:
            self.installed_app = re.search(
                r'policykit\.exec\.path">([^<]+)<', f.read()).group(1)
        folder, name = os.path.split(self.installed_app)
        self.overlay(folder, {name: (self.app_source, 0o755)})
        self.overlay(ACTIONS_DIR, {"com.vexmora.flasher.policy": (self.policy, 0o644)})
        self.admit_loop_devices()
        self.own_block_devices()
        self.tmpfs(RULES_DIR)
        self.set_authorisation(True)
        self.tmpfs("/run/dbus")
        self.tmpfs("/tmp/.X11-unix", mode="1777")

    def set_authorisation(self, allowed):
        """True or False: the write is allowed or refused outright; "password": it needs the
        password of an administrator, who is the test user itself (see admit_password)."""
        result = {True: "polkit.Result.YES", False: "polkit.Result.NO",
                  "password": "polkit.Result.AUTH_ADMIN"}[allowed]
        rule = (
            "polkit.addRule(function(action, subject) {\n"
            f'  if (action.id == "com.vexmora.flasher.write-card" && subject.user == "{self.user.pw_name}")\n'
            f"    return {result};\n"
            "});\n")
        path = os.path.join(RULES_DIR, "10-vexmora-e2e.rules")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(self.admin_rule + rule)
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
        # polkitd reloads its rules when the folder changes, in its own time: wait until it
        # answers by the new rule for a process of the user's (the session bus).
        user_process = next((p for p in self.procs if p.name == "session-bus"), None)
        if user_process is not None:
            # pkcheck: authorised, not authorised, or only with a password
            want = {True: 0, False: 1, "password": 2}[allowed]
            wait_for("polkitd to read the new rule", lambda: run(
                "pkcheck", "--action-id", "com.vexmora.flasher.write-card",
                "--process", str(user_process.pid), capture_output=True,
                check=False).returncode == want)

    def admit_password(self, password):
        """The test user gets a password and is the administrator polkit asks for, as the one
        administrator of a desktop is. Only this mount namespace's /etc changes. The rule goes in
        with the next set_authorisation, in the same file: polkitd then reads both at once, and
        the wait there for the one covers the other."""
        run("chpasswd", input=f"{self.user.pw_name}:{password}\n".encode())
        self.admin_rule = ("polkit.addAdminRule(function(action, subject) {\n"
                           f'  return ["unix-user:{self.user.pw_name}"];\n'
                           "});\n")

    def stop_polkitd(self):
        p = next(p for p in self.procs if p.name == "polkitd" and p.poll() is None)
        os.killpg(p.pid, signal.SIGTERM)
        p.wait()
        wait_for("polkitd to leave the bus", lambda: b"false" in run(
            "dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1",
            capture_output=True, check=False).stdout)

    def start_polkitd(self):
        self.spawn("polkitd", ["/usr/lib/polkit-1/polkitd", "--no-debug"])
        wait_for("polkitd on the system bus", lambda: b"true" in run(
            "dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1",
            capture_output=True, check=False).stdout)

    def events(self):
        """The application's event log, one record a line."""
        path = os.path.join(self.home, ".local", "state", "com.vexmora.flasher", "logs",
                            "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [json.loads(line) for line in f if line.strip()]

    def spawn(self, name, cmd, user=False, env=None, **kw):
        log = open(os.path.join(self.work, f"{name}.log"), "ab")
        if user:
            cmd = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                   "--init-groups", "--"] + cmd
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True, **kw)
        p.name = name
        self.procs.append(p)
        return p

    def start_system_bus(self):
        conf = os.path.join(self.work, "system-bus.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        self.spawn("system-bus", ["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"])
        wait_for("the system bus", lambda: os.path.exists("/run/dbus/system_bus_socket"))
        self.start_polkitd()

    def start_x_session(self):
        # Xvfb picks a free display itself: other X servers on this machine share /tmp's locks.
        # In a network namespace of its own it takes display 0 as the others do, and its compiled
        # keymap (/var/lib/xkb/server-0.xkm) would be theirs: a server starting beside another
        # can read a half-written one and end. This mount namespace keeps its own.
        self.tmpfs("/var/lib/xkb")
        self.xauthority = os.path.join(self.home, ".Xauthority")
        server_auth = os.path.join(self.work, "xserver.auth")
        cookie = hashlib.md5(os.urandom(16)).hexdigest()
        # The server takes every cookie of its file, whatever display it is filed under.
        run("xauth", "-q", "-f", server_auth, "add", ":0", ".", cookie, capture_output=True)
        read_end, write_end = os.pipe()
        self.spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp", "-auth", server_auth], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.display = ":" + number
        run("xauth", "-q", "-f", self.xauthority, "add", self.display, ".", cookie,
            capture_output=True)
        os.chown(self.xauthority, self.user.pw_uid, self.user.pw_gid)
        self.x_env = {"DISPLAY": self.display, "XAUTHORITY": self.xauthority, "PATH": "/usr/bin:/bin"}
        wait_for("the X server", lambda: run("xdpyinfo", capture_output=True, check=False,
                                             env=self.x_env).returncode == 0)
        base = self.user_env()
        bus = os.path.join(self.runtime_dir, "bus")
        self.spawn("session-bus", ["dbus-daemon", "--session", f"--address=unix:path={bus}",
                                   "--nofork", "--nopidfile"], user=True, env=base)
        wait_for("the session bus", lambda: os.path.exists(bus))
        self.session_bus = f"unix:path={bus}"
        self.spawn("openbox", ["openbox", "--sm-disable"], user=True, env=self.user_env())
        wait_for("the window manager", lambda: b"window id" in run(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", capture_output=True, check=False,
            env=self.x_env).stdout)

    def user_env(self, extra=None):
        env = {
            "HOME": self.home, "USER": self.user.pw_name, "LOGNAME": self.user.pw_name,
            "SHELL": "/bin/bash", "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
            "DISPLAY": self.display, "XAUTHORITY": self.xauthority,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
        }
        if getattr(self, "session_bus", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus
        env.update(extra or {})
        return env

    def start_network_manager(self, wifi_profiles):
        """Debian's NetworkManager on this world's system bus, with saved Wi-Fi profiles: what
        the application's network list reads through nmcli. Its state lives on tmpfs mounts of
        this mount namespace, and this network namespace gives it no device but loopback."""
        for folder in ("/run/NetworkManager", "/var/lib/NetworkManager",
                       "/etc/NetworkManager/system-connections"):
            self.tmpfs(folder)
        conf = os.path.join(self.work, "nm.conf")
        with open(conf, "w") as f:
            f.write("[main]\nplugins=keyfile\nno-auto-default=*\n")
        self.spawn("network-manager", ["NetworkManager", "--no-daemon", f"--config={conf}"])
        wait_for("NetworkManager", lambda: run("nmcli", "-t", "general", "status",
                                               capture_output=True, check=False).returncode == 0)
        for name in wifi_profiles:
            run("nmcli", "connection", "add", "type", "wifi", "con-name", name, "ssid", name,
                "connection.autoconnect", "no", capture_output=True)

    # ---- the outside world ----

    def make_files(self):
        self.files = os.path.join(self.work, "files")
        os.makedirs(self.files)
        self.make_image()
        self.make_repository()
        self.tang_keys = os.path.join(self.work, "tang")
        os.makedirs(self.tang_keys)
        run("/usr/libexec/tangd-keygen", self.tang_keys)
        run("chmod", "-R", "a+rX", self.files, self.tang_keys)

    def make_image(self):
        boot = os.path.join(self.work, "boot.fat")
        with open(boot, "wb") as f:
            f.truncate(BOOT_BYTES)
        run("mkfs.vfat", "-F", "32", "-S", "512", "-s", "1", "-n", "BOOT", boot, capture_output=True)
        for name, content in (("cmdline.txt", CMDLINE), ("config.txt", CONFIG)):
            src = os.path.join(self.work, name)
            with open(src, "wb") as f:
                f.write(content)
            run("mcopy", "-i", boot, src, "::" + name)
        image = bytearray(IMAGE_BYTES)
        with open(boot, "rb") as f:
            image[BOOT_START:BOOT_START + BOOT_BYTES] = f.read()
        data_start = BOOT_START + BOOT_BYTES
        image[data_start:] = os.urandom(IMAGE_BYTES - data_start)
        raw = os.path.join(self.work, "image.img")
        with open(raw, "wb") as f:
            f.write(image)
        table = (f"label: dos\nlabel-id: 0xabcd1234\nunit: sectors\n\n"
                 f"start={BOOT_START // 512}, size={BOOT_BYTES // 512}, type=c\n"
                 f"start={data_start // 512}, type=83\n")
        run("sfdisk", "-q", raw, input=table.encode())
        with open(raw, "rb") as f:
            self.image = f.read()
        self.image_table = run("sfdisk", "--dump", raw, capture_output=True).stdout
        packed = lzma.compress(self.image, preset=0)
        for name in (IMAGE_NAME, SLOW_IMAGE_NAME):
            with open(os.path.join(self.files, name), "wb") as f:
                f.write(packed)
            digest = hashlib.sha256(packed).hexdigest()
            with open(os.path.join(self.files, name + ".sha256"), "w") as f:
                f.write(f"{digest}  {name}\n")
        self.packed_size = len(packed)

    def make_repository(self):
        pkg = os.path.join(self.work, "pkg")
        os.makedirs(os.path.join(pkg, "DEBIAN"))
        os.makedirs(os.path.join(pkg, "usr", "share", "doc", "vexmorad"))
        with open(os.path.join(pkg, "usr", "share", "doc", "vexmorad", "README"), "w") as f:
            f.write("vexmorad stand-in for the end-to-end tests\n")
        with open(os.path.join(pkg, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: vexmorad\nVersion: {DAEMON_VERSION}\nArchitecture: arm64\n"
                    "Maintainer: Vexmora tests <tests@vexmora.invalid>\n"
                    "Description: device daemon (test build)\n")
        repo = os.path.join(self.files, "repo")
        pool = os.path.join(repo, "pool", "main", "v", "vexmorad")
        os.makedirs(pool)
        self.deb = os.path.join(pool, f"vexmorad_{DAEMON_VERSION}_arm64.deb")
        run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", pkg, self.deb, capture_output=True)
        index = run("dpkg-scanpackages", "--arch", "arm64", "pool", cwd=repo,
                    capture_output=True).stdout
        dists = os.path.join(repo, "dists", "stable", "main", "binary-arm64")
        os.makedirs(dists)
        with open(os.path.join(dists, "Packages"), "wb") as f:
            f.write(index)
        self.deb_bytes = open(self.deb, "rb").read()

    def start_servers(self):
        self.port = free_port()
        self.server_log = os.path.join(self.work, "requests.jsonl")
        open(self.server_log, "w").close()
        self.spawn("servers", [sys.executable, os.path.join(HERE, "servers.py"), self.files,
                               str(self.port), self.server_log])
        self.base = f"http://127.0.0.1:{self.port}"
        self.write_manifests()
        self.tang_port = free_port()
        self.spawn("tang", ["socat", f"TCP-LISTEN:{self.tang_port},bind=127.0.0.1,reuseaddr,fork",
                            f"EXEC:/usr/libexec/tangd {self.tang_keys}"])
        self.tang_url = f"http://127.0.0.1:{self.tang_port}"
        wait_for("the servers", lambda: urllib.request.urlopen(
            f"{self.base}/files/lite/releases.json", timeout=2).status == 200)
        wait_for("tang", lambda: urllib.request.urlopen(
            f"{self.tang_url}/adv", timeout=2).status == 200)

    def write_manifests(self):
        base = self.base
        releases = {"lite": (f"{base}/files", IMAGE_NAME),
                    "radxa-zero3": (f"{base}/slow", SLOW_IMAGE_NAME)}
        for slug, (root, name) in releases.items():
            os.makedirs(os.path.join(self.files, slug), exist_ok=True)
            manifest = {"releases": [{
                "version": "0.5.0", "prerelease": False, "created_at": "2026-11-02T10:00:00Z",
                "image": {"filename": name, "extension": "img.xz", "size": self.packed_size,
                          "uncompressed_size": IMAGE_BYTES,
                          "download_url": f"{root}/{name}",
                          "checksum_url": f"{base}/files/{name}.sha256"}}],
                "min_card_bytes": IMAGE_BYTES}
            with open(os.path.join(self.files, slug, "releases.json"), "w") as f:
                json.dump(manifest, f)

    def republish_image(self):
        """The same release name and size with other bytes, as a rebuilt release is."""
        self.make_image()
        self.write_manifests()
        run("chmod", "-R", "a+rX", self.files)

    def marker(self, name, on):
        """A file the servers look for, beside their folder."""
        path = os.path.join(self.work, name)
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def release_slow_downloads(self, on):
        """Lets downloads under /slow/ go on past their first MiB (on), or holds them again."""
        self.marker("slow-release", on)

    def hold_minting(self, on):
        """Holds the answer to every key request until called again with False."""
        self.marker("held-mint", on)

    def requests_since_launch(self):
        return self.requests_seen()[self.requests_mark:]

    def requests_seen(self):
        with open(self.server_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    # ---- cards ----

    def make_card(self, size=CARD_BYTES, folder=None):
        """A loop device over a file of random bytes: what is not written must stay as it was."""
        path = tempfile.mktemp(dir=folder or self.work, suffix=".card")
        with open(path, "wb") as f:
            if folder is None:
                f.write(os.urandom(size))
            else:
                f.truncate(size)
        dev = run("losetup", "--find", "--show", path, capture_output=True, text=True).stdout.strip()
        self.loops.append(dev)
        self.plug(dev, True)
        return dev, path

    def plug(self, dev, plugged):
        """A card of this world's plugged in or pulled out, as the application's list sees it:
        the disk shows in this mount namespace's list of disks or not."""
        name = os.path.basename(dev)
        if plugged:
            os.symlink(os.path.realpath(os.path.join("/sys/class/block", name)), os.path.join(BLOCK, name))
        else:
            os.unlink(os.path.join(BLOCK, name))

    def slow_card(self, dev, bytes_per_second):
        """A slow card: writes to dev from the next application started are throttled; called
        again, the new speed holds at once. False where the kernel has no blkio throttle to do
        it with."""
        if not os.path.isdir("/sys/fs/cgroup/blkio"):
            return False
        self.slowed = dev
        self.cgroup = f"/sys/fs/cgroup/blkio/vexmora-e2e-{os.getpid()}"
        os.makedirs(self.cgroup, exist_ok=True)
        rdev = os.stat(dev).st_rdev
        with open(os.path.join(self.cgroup, "blkio.throttle.write_bps_device"), "w") as f:
            f.write(f"{os.major(rdev)}:{os.minor(rdev)} {bytes_per_second}\n")
        return True

    @contextlib.contextmanager
    def slow_process(self, pid, share=0.1):
        """While inside: the process (all its threads, and what it starts meanwhile) gets `share`
        of one core, so that a step of a second lasts long enough to be caught. Yields False
        where the kernel has no CPU controller to do it with."""
        root = "/sys/fs/cgroup/cpu"
        if not os.path.isfile(os.path.join(root, "cpu.cfs_quota_us")):
            yield False
            return
        group = os.path.join(root, f"vexmora-e2e-slow-{os.getpid()}")
        os.makedirs(group, exist_ok=True)
        try:
            with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                f.write("100000\n")
            with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                f.write(f"{int(100000 * share)}\n")
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(f"{pid}\n")
            yield True
        finally:
            # Everything in it goes back, also what it started meanwhile.
            with open(os.path.join(group, "cgroup.procs")) as f:
                inside = f.read().split()
            for proc in inside:
                with contextlib.suppress(OSError), open(os.path.join(root, "cgroup.procs"), "w") as f:
                    f.write(f"{proc}\n")
            with contextlib.suppress(OSError):
                os.rmdir(group)

    def small_tmpfs(self, size_mib):
        target = tempfile.mkdtemp(dir=self.work)
        run("mount", "-t", "tmpfs", "-o", f"size={size_mib}m", "tmpfs", target)
        self.mounts.append(target)
        return target

    # ---- the application ----

    def seed_settings(self, settings):
        folder = os.path.join(self.home, ".config", "com.vexmora.flasher")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump(settings, f)
        run("chown", "-R", f"{self.user.pw_uid}:{self.user.pw_gid}", os.path.join(self.home, ".config"))

    def launch(self, name, releases_up=True, keep_cache=False, overrides=None):
        self.stop_app()
        # Every scenario downloads afresh unless it is about the cache: a cached image would
        # skip what it exercises.
        if not keep_cache:
            shutil.rmtree(os.path.join(self.home, ".cache"), ignore_errors=True)
        self.debug_port = free_port()
        releases = self.base if releases_up else f"http://127.0.0.1:{free_port()}"
        env = self.user_env({
            "VEXMORA_FLASHER_RELEASES_STABLE": releases,
            "VEXMORA_FLASHER_RELEASES_STAGING": releases,
            "VEXMORA_FLASHER_RELEASES_DEVELOPMENT": releases,
            "VEXMORA_FLASHER_PACKAGE_REPOSITORY": f"{self.base}/files/repo",
            "VEXMORA_API_URL": f"{self.base}/cloud",
            "VEXMORA_FLASHER_TELEMETRY_HOST": f"{self.base}/telemetry",
            "VEXMORA_FLASHER_DEBUG_ALLOW_WRITE": "1",
            **(overrides or {}),
        })
        self.app = self.spawn(f"app-{name}", [self.installed_app, "--debug-port", str(self.debug_port)],
                              user=True, env=env, cwd=self.home)
        if self.cgroup:
            # Before it starts anything: pkexec and the helper inherit the throttle.
            with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
                f.write(str(self.app.pid))
        self.requests_mark = len(self.requests_seen())
        wait_for("the debug interface", lambda: self.get("/health")["app"] == "vexmora-flasher",
                 timeout=30)
        self.window = wait_for("the main window", self.find_window, timeout=30)
        # A request forwarded before the page listens is never answered: ask again soon.
        wait_for("the page", lambda: self.call("GET", "/state", timeout=1)["ok"], timeout=30)
        return self.app

    def find_window(self):
        out = run("xdotool", "search", "--onlyvisible", "--name", "^Vexmora Flasher$",
                  capture_output=True, check=False, text=True, env=self.x_env).stdout.split()
        return out[0] if out else None

    def stop_app(self):
        if self.app and self.app.poll() is None:
            os.killpg(self.app.pid, signal.SIGTERM)
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.app.pid, signal.SIGKILL)
                self.app.wait()
        self.app = None

    def call(self, method, path, body=None, timeout=15):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.debug_port}{path}", data=data,
                                     method=method, headers={"X-Vexmora-Flasher-Debug": "1"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def get(self, path):
        return self.call("GET", path)

    def state(self):
        return self.call("GET", "/state")

    def action(self, action, **members):
        return self.call("POST", "/action", {"action": action, **members})

    def app_log(self):
        if not self.app:
            return ""
        with open(os.path.join(self.work, f"{self.app.name}.log"), errors="replace") as f:
            return f.read()

    def screenshot(self, name):
        if not self.window:
            return
        run("import", "-window", self.window, os.path.join(self.artifacts, f"{name}.png"),
            env=self.x_env, check=False, capture_output=True)

    # ---- the helper as the application starts it ----

    def user_file(self, path, content, mode=0o600):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        return path

    def run_helper(self, device, image, provision):
        """Starts the helper through pkexec as the application's launch does: the user's private
        folder with the progress file, the provisioning file and the ready marker, the same
        switches in the same order, and only the fixed search path and the locale in the
        environment. Returns the exit code, the progress lines and what was printed."""
        folder = os.path.join(self.runtime_dir, "vexmora-flasher")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)
        os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        token = lambda: os.urandom(8).hex()
        progress = self.user_file(
            os.path.join(folder, f"vexmora-flash-progress-{os.getpid()}-{token()}.jsonl"), b"")
        provision_file = self.user_file(
            os.path.join(folder, f"vexmora-provision-{token()}.b64"),
            base64.b64encode(json.dumps(provision).encode()))
        marker = self.user_file(os.path.join(folder, f"vexmora-image-ready-{token()}.txt"), b"ok")
        argv = [self.installed_app, "--flash-helper", "--device", device, "--image", image,
                "--progress-file", progress, "--provision-file", provision_file,
                "--image-ready-file", marker]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8"}
        try:
            r = run("setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                    "--init-groups", "--", "pkexec", *argv, env=env, cwd=self.home,
                    capture_output=True, text=True, check=False, timeout=180)
            with open(progress, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
            return r.returncode, lines, r.stdout + r.stderr, os.path.exists(provision_file)
        finally:
            for path in (progress, provision_file, marker):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path)

    # ---- the screen ----

    def pixels(self):
        """The window as the screen shows it: (width, height, RGB bytes)."""
        ppm = run("import", "-window", self.window, "-depth", "8", "ppm:-", env=self.x_env,
                  capture_output=True, timeout=X_TOOL_LIMIT).stdout
        fields, at = [], 0
        while len(fields) < 4:  # "P6", width, height, maximum value
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        width, height = int(fields[1]), int(fields[2])
        return width, height, ppm[at + 1:at + 1 + width * height * 3]

    def geometry(self):
        out = run("xdotool", "getwindowgeometry", "--shell", self.window, env=self.x_env,
                  capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def resize(self, width, height):
        self.xdotool("windowsize", self.window, str(width), str(height))

    # ---- real input ----

    def xdotool(self, *args):
        run("xdotool", *args, env=self.x_env, capture_output=True, timeout=X_TOOL_LIMIT)

    def click(self, x, y):
        self.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "80", text)

    def keys(self, *keys):
        self.xdotool("key", "--delay", "120", *keys)

    # ---- tear-down ----

    def stop(self):
        self.stop_app()
        for p in reversed(self.procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if self.cgroup:
            with contextlib.suppress(OSError):
                os.rmdir(self.cgroup)
        for dev in self.loops:
            run("losetup", "-d", dev, check=False)
        for target in reversed(self.mounts):
            run("umount", "-l", target, check=False)
        if self.user:
            run("userdel", self.user.pw_name, check=False, capture_output=True)
        shutil.copytree(self.work, os.path.join(self.artifacts, "logs"), dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("*.card", "*.img", "*.fat", "files", "home",
                                                      "tmp*", "run-user", "tang"))
        shutil.rmtree(self.work, ignore_errors=True)
