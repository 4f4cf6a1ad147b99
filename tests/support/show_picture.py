#!/usr/bin/python3
# A window of four quadrants for the desktop tests, without decorations:
# red, green / blue, white, from the top left, as the portal tests' picture.
#
#   show_picture.py TITLE fullscreen|WIDTHxHEIGHT
# It prints "shown" once mapped, and stays until killed.
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

COLOURS = [["#ff0000", "#00ff00"], ["#0000ff", "#ffffff"]]


def main():
    if len(sys.argv) != 3:
        sys.exit(2)
    title, size = sys.argv[1], sys.argv[2]
    Gtk.init()
    css = Gtk.CssProvider()
    css.load_from_data(
        "".join(f".q{r}{c} {{ background: {COLOURS[r][c]}; }}" for r in range(2) for c in range(2)).encode()
    )
    window = Gtk.Window(title=title, decorated=False)
    Gtk.StyleContext.add_provider_for_display(window.get_display(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    grid = Gtk.Grid(row_homogeneous=True, column_homogeneous=True)
    for r in range(2):
        for c in range(2):
            quadrant = Gtk.Box(hexpand=True, vexpand=True)
            quadrant.add_css_class(f"q{r}{c}")
            grid.attach(quadrant, c, r, 1, 1)
    window.set_child(grid)
    if size == "fullscreen":
        window.fullscreen()
    else:
        width, height = (int(side) for side in size.split("x"))
        window.set_default_size(width, height)
        window.set_resizable(False)
    window.connect("map", lambda *_: print("shown", flush=True))
    window.present()
    loop = GLib.MainLoop()
    window.connect("close-request", lambda *_: loop.quit())
    loop.run()


main()
