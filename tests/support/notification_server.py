#!/usr/bin/env python3
"""A desktop notification server on a private session bus, for tests.

Starts its own dbus-daemon (session configuration, a socket in FOLDER), owns
org.freedesktop.Notifications on it, and records every Notify call as one JSON line in
FOLDER/notifications.jsonl. Shortly after each Notify it answers as a person would:
  --answer invoke   the default action is chosen (ActionInvoked, then NotificationClosed)
  --answer close    the notification is dismissed (NotificationClosed, reason 2)
  --answer none     nothing happens
With --markup it announces the body-markup capability (the body is read as markup).
The bus address is written to FOLDER/address once the name is owned. The server ends
when its standard input reaches end of file (the test is over), and takes the bus down.
"""
import argparse
import json
import os
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class NotificationServer(dbus.service.Object):
    def __init__(self, bus, folder, answer, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.folder = folder
        self.answer = answer
        self.markup = markup
        self.next_id = 1

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        notification_id = self.next_id
        self.next_id += 1
        record = {
            "id": notification_id,
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": plain(actions),
            "hints": plain(hints),
            "expire_timeout": int(timeout),
        }
        with open(os.path.join(self.folder, "notifications.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        GLib.timeout_add(200, self.respond, notification_id)
        return notification_id

    def respond(self, notification_id):
        if self.answer == "invoke":
            self.ActionInvoked(notification_id, "default")
            self.NotificationClosed(notification_id, 2)
        elif self.answer == "close":
            self.NotificationClosed(notification_id, 2)
        return False

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"] + (["body-markup"] if self.markup else [])

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["test-notifications", "CertRefresh tests", "1.0", "1.2"]

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(INTERFACE, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--answer", choices=["invoke", "close", "none"], default="invoke")
    parser.add_argument("--markup", action="store_true",
                        help="announce the body-markup capability")
    args = parser.parse_args()

    socket = os.path.join(args.folder, "bus")
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1",
         "--address=unix:path=" + socket],
        stdout=subprocess.PIPE, text=True)
    try:
        address = daemon.stdout.readline().strip()
        if not address:
            raise SystemExit("dbus-daemon did not start")
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
        server = NotificationServer(bus, args.folder, args.answer, args.markup)
        loop = GLib.MainLoop()
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP,
                          lambda *_: (loop.quit(), False)[1])
        temporary = os.path.join(args.folder, "address.tmp")
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(address)
        os.rename(temporary, os.path.join(args.folder, "address"))
        loop.run()
        del server, name
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
