#!/usr/bin/python3
# Moves GNOME's pointer as a person with a mouse would, through the
# compositor's remote-desktop interface, which gives the session a pointer
# of its own (a headless shell has none).
#
#   move_pointer.py WIDTHxHEIGHT
# Reads "X Y" lines on stdin and moves the pointer there, in the pixels of
# the monitor of that size, printing "moved X Y" once it is; stays until
# stdin closes.
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.RemoteDesktop"


def call(bus, path, interface, method, arguments=None, reply=None):
    return bus.call_sync(NAME, path, interface, method, arguments, reply, Gio.DBusCallFlags.NONE, 5000, None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (session,) = call(bus, "/org/gnome/Mutter/RemoteDesktop", NAME, "CreateSession", None,
                      GLib.VariantType("(o)")).unpack()
    call(bus, session, NAME + ".Session", "Start")
    width, height = (int(v) for v in sys.argv[1].split("x"))
    for line in sys.stdin:
        x, y = (int(v) for v in line.split())
        # From the bottom right corner, where any move past it stops (the
        # top left one is the shell's hot corner, which holds the pointer).
        move(bus, session, 100000, 100000)
        move(bus, session, x - (width - 1), y - (height - 1))
        print(f"moved {x} {y}", flush=True)


def move(bus, session, dx, dy):
    call(bus, session, NAME + ".Session", "NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))))


if __name__ == "__main__":
    main()
