#!/usr/bin/python3
# tests/e2e/notification_listener.py OUT_FILE — a stand-in notification service for the tests: owns
# org.freedesktop.Notifications on the session bus and appends one line per Notify call to OUT_FILE,
# "SUMMARY|BODY" (line breaks in either shown as \n). Writes "ready" to standard output once it owns the name.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Listener(dbus.service.Object):
    def __init__(self, bus, out_path):
        super().__init__(bus, PATH)
        self.out_path = out_path
        self.next_id = 0

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        with open(self.out_path, "a", encoding="utf-8") as out:
            out.write(summary.replace("\n", "\\n") + "|" + body.replace("\n", "\\n") + "\n")
        return self.next_id

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("brindle-test-listener", "tests", "1", "1.2")

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    Listener(bus, sys.argv[1])
    open(sys.argv[1], "a").close()
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
