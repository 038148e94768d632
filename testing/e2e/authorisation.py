"""The card write's rights through the real pkexec and polkitd, when they are not given: each way
pkexec can refuse reaches the operator as its cause and the next step, and what pkexec printed
goes to the event log, never into the message."""

import os
import pty
import select
import shutil
import signal
import subprocess
import termios
import threading

from world import HERE, LEAST_WAIT, Failure, wait_for
from scenarios import check_untouched, choose_everything, expect, flash_and_wait, read, settings_for

PASSWORD_NOT_ACCEPTED = ("The administrator password was not accepted, or the prompt was closed: "
                         "nothing was written. Try again.")
ACCOUNT_NOT_ALLOWED = (
    "This account is not authorized to write cards on this computer: polkit refuses it "
    "administrator rights, so nothing was written. Ask an administrator of this computer to allow "
    "it, then try again.")
NO_AGENT = (
    "No administrator password prompt could be shown: this desktop session runs no polkit "
    "authentication agent, so nothing was written. Start the desktop's authentication agent, or "
    "log in to a desktop session that runs one, then try again.")
NO_POLKIT = (
    "Administrator rights could not be asked for: the polkit service (polkitd) cannot be reached "
    "on the system bus, so nothing was written. Make sure the polkitd package is installed and "
    "the service is running (systemctl status polkit), then try again.")
PASSWORD = "the-right-one"


def as_user(world):
    return ["setpriv", f"--reuid={world.user.pw_uid}", f"--regid={world.user.pw_gid}",
            "--init-groups", "--"]


class TypingAgent:
    """polkit's own text agent (pkttyagent) for the application's process, on a terminal of its
    own, where `typed` is typed at each password prompt as an operator types it."""

    def __init__(self, world, pid, typed):
        ready, told = os.pipe()
        os.set_inheritable(told, True)
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            argv = as_user(world) + ["pkttyagent", "--process", str(pid), "--notify-fd", str(told)]
            os.execvp(argv[0], argv)
        os.close(told)
        # pkttyagent closes the descriptor once polkitd has taken it, or ends.
        readable, _, _ = select.select([ready], [], [], LEAST_WAIT)
        os.close(ready)
        expect(readable, "pkttyagent neither registered nor ended")
        expect(os.waitpid(self.pid, os.WNOHANG) == (0, 0), "pkttyagent did not register")
        self.typed, self.screen, self.prompts = typed, b"", 0
        self.reader = threading.Thread(target=self.answer, daemon=True)
        self.reader.start()

    def answer(self):
        while True:
            try:
                data = os.read(self.terminal, 4096)
            except OSError:  # the agent has ended
                return
            if not data:
                return
            self.screen += data
            while self.screen.count(b"Password:") > self.prompts:
                self.prompts += 1
                # The agent turns echo off after its prompt and throws away what was typed
                # before (TCSAFLUSH): typing waits for that, as a person reading it does.
                wait_for("the agent to turn echo off", lambda: not (
                    termios.tcgetattr(self.terminal)[3] & termios.ECHO), timeout=LEAST_WAIT)
                os.write(self.terminal, self.typed.encode() + b"\n")

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)
        os.close(self.terminal)
        self.reader.join(10)


class ClosingAgent:
    """An agent that closes every password prompt (polkit_agent.py)."""

    def __init__(self, world, pid):
        # The checkout may sit in a home the test user cannot read: the agent runs from a copy.
        script = os.path.join(world.work, "polkit_agent.py")
        shutil.copyfile(os.path.join(HERE, "polkit_agent.py"), script)
        os.chmod(script, 0o644)
        self.process = subprocess.Popen(
            as_user(world) + ["/usr/bin/python3", script, str(pid)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline().strip()
        expect(line == "registered", f"the closing agent did not register: {line!r}")
        self.asked = []
        self.reader = threading.Thread(
            target=lambda: self.asked.extend(line.strip() for line in self.process.stdout),
            daemon=True)
        self.reader.start()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join(10)


def refused_write(world, shots, name, authorisation, message, agent=None, before_write=None):
    """A write refused at the authorisation: the page ends on `message` (never a library's log
    line), the card is as it was, and the event log holds pkexec's answer. Answers the agent."""
    disk, card = world.make_card()
    before = read(card)
    world.set_authorisation(authorisation)
    started = None
    logged = len(world.events())
    try:
        world.seed_settings(settings_for(world))
        world.launch(name)
        if agent:
            started = agent(world, world.app.pid)
        choose_everything(world, disk, shots)
        if before_write:
            before_write()
        try:
            state, _ = flash_and_wait(world, shots, timeout=60)
        except Failure as e:
            if started is not None and hasattr(started, "screen"):
                raise Failure(f"{e}\nthe agent's terminal: {started.screen!r}") from None
            raise
    finally:
        if started:
            started.stop()
        if not any(p.name == "polkitd" and p.poll() is None for p in world.procs):
            world.start_polkitd()
        world.set_authorisation(True)
    expect(not state["written"], f"a refused write was reported as written: {state}")
    expect(state["status"] == "Write failed", f"status: {state['status']}")
    expect(state["error"] == message, f"the message: {state['error']!r}; wanted {message!r}")
    check_untouched(card, before, name)
    events = wait_for("the write's event", lambda: [
        e for e in world.events()[logged:] if e.get("diag")], timeout=20)
    said = [d for e in events for d in e["diag"] if d.startswith("pkexec: ")]
    expect(said, f"pkexec's answer is not in the event log: {world.events()}")
    return started, said


def password_not_accepted(world, shots):
    world.admit_password(PASSWORD)
    agent, said = refused_write(
        world, shots, "password-not-accepted", "password", PASSWORD_NOT_ACCEPTED,
        agent=lambda w, pid: TypingAgent(w, pid, "not-" + PASSWORD))
    expect(agent.prompts >= 1, f"no password prompt was shown: {agent.screen!r}")
    expect(b"AUTHENTICATION FAILED" in agent.screen, f"the agent's terminal: {agent.screen!r}")
    expect(any("Not authorized" in s for s in said), f"pkexec said: {said}")


def prompt_closed(world, shots):
    world.admit_password(PASSWORD)
    agent, said = refused_write(world, shots, "prompt-closed", "password", PASSWORD_NOT_ACCEPTED,
                                agent=ClosingAgent)
    expect(agent.asked == ["asked com.vexmora.flasher.write-card"],
           f"the prompts the agent saw: {agent.asked}")
    expect(any("Request dismissed" in s for s in said), f"pkexec said: {said}")


def no_agent(world, shots):
    _, said = refused_write(world, shots, "no-agent", "password", NO_AGENT)
    expect(any("authentication agent" in s for s in said), f"pkexec said: {said}")


def account_not_allowed(world, shots):
    _, said = refused_write(world, shots, "account-not-allowed", False, ACCOUNT_NOT_ALLOWED)
    expect(any("Not authorized" in s for s in said), f"pkexec said: {said}")


def no_polkitd(world, shots):
    _, said = refused_write(world, shots, "no-polkitd", True, NO_POLKIT,
                            before_write=world.stop_polkitd)
    # GLib's warning came with pkexec's answer: it went to the log, not into the message.
    expect(any("WARNING **" in s and "PolicyKit1" in s for s in said), f"pkexec said: {said}")
