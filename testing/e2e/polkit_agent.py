#!/usr/bin/python3
"""A polkit authentication agent for one process that closes every password prompt it is given,
as an operator who closes the desktop's password dialog does: it answers polkitd with polkit's
own "Cancelled" error, which is what a dismissed dialog of a desktop's agent answers.

polkit_agent.py PID   (as the user who owns PID; Debian's python3 with python3-gi)

Prints "registered" once polkitd takes it, then "asked <action id>" for each prompt."""

import sys

from gi.repository import Gio, GLib

AGENT = """<node><interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
  <method name="BeginAuthentication">
    <arg type="s" name="action_id" direction="in"/><arg type="s" name="message" direction="in"/>
    <arg type="s" name="icon_name" direction="in"/><arg type="a{ss}" name="details" direction="in"/>
    <arg type="s" name="cookie" direction="in"/>
    <arg type="a(sa{sv})" name="identities" direction="in"/>
  </method>
  <method name="CancelAuthentication"><arg type="s" name="cookie" direction="in"/></method>
</interface></node>"""
PATH = "/com/vexmora/e2e/ClosingAgent"


def start_time(pid):
    """The process's start time in clock ticks, which polkit pairs with its id."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def answer(connection, sender, path, interface, method, params, invocation):
    if method == "BeginAuthentication":
        print("asked " + params.unpack()[0], flush=True)
        invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Cancelled",
                                     "The password prompt was closed")
    else:
        invocation.return_value(None)


def main():
    pid = int(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    interface = Gio.DBusNodeInfo.new_for_xml(AGENT).interfaces[0]
    bus.register_object(PATH, interface, answer, None, None)
    subject = ("unix-process", {"pid": GLib.Variant("u", pid),
                                "start-time": GLib.Variant("t", start_time(pid))})
    bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                  GLib.Variant("((sa{sv})ss)", (subject, "C.UTF-8", PATH)), None,
                  Gio.DBusCallFlags.NONE, -1, None)
    print("registered", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
