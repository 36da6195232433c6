"""A throw-away SSH server on a loopback port for upload tests: root logs in with a password
of the test's own, read from a shadow file that only this server's mount namespace sees, and a
PuTTY saved session that names the port for pscp."""

import os
import shutil
import subprocess

from helpers.processes import wait_for_port


def sshd_available():
    return os.path.exists("/usr/sbin/sshd") and shutil.which("pscp") and os.geteuid() == 0 \
        and shutil.which("unshare")


def start_sshd(processes, folder, port, password):
    """Starts sshd on 127.0.0.1:`port`; returns (process, home) where `home` holds the PuTTY
    session "tarvotest" and, once trusted, the server's host key."""
    folder = str(folder)
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, "hostkey")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    hashed = subprocess.run(["openssl", "passwd", "-6", password], check=True,
                            capture_output=True, text=True).stdout.strip()
    shadow = os.path.join(folder, "shadow")
    with open("/etc/shadow") as f, open(shadow, "w") as out:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == "root":
                fields[1] = hashed
            out.write(":".join(fields) + "\n")
    os.chmod(shadow, 0o600)
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                f"PidFile {folder}/sshd.pid\nUsePAM no\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                "PermitRootLogin yes\nStrictModes no\nSubsystem sftp internal-sftp\n")
    os.makedirs("/run/sshd", exist_ok=True)
    process = processes.start(
        ["unshare", "-m", "sh", "-c",
         f"mount --bind '{shadow}' /etc/shadow && exec /usr/sbin/sshd -D -e -f '{config}'"])
    assert wait_for_port(port, process=process), processes.output(process)
    home = os.path.join(folder, "home")
    sessions = os.path.join(home, ".putty", "sessions")
    os.makedirs(sessions)
    with open(os.path.join(sessions, "tarvotest"), "w") as f:
        f.write(f"HostName=127.0.0.1\nPortNumber={port}\nProtocol=ssh\n")
    # Trust the host key once, as an operator would.
    probe = os.path.join(folder, "probe.txt")
    with open(probe, "w") as f:
        f.write("probe\n")
    landed = os.path.join(folder, "landed")
    os.makedirs(landed)
    trust = subprocess.run(["pscp", "-pw", password, probe, f"root@tarvotest:{landed}/"],
                           input="y\n", text=True, capture_output=True, timeout=30,
                           env=dict(os.environ, HOME=home))
    assert trust.returncode == 0, trust.stdout + trust.stderr + processes.output(process)
    return process, home
