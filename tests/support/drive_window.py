#!/usr/bin/python3
# Drives the recorder's window through the accessibility tree (AT-SPI), as a
# screen reader or a person with one would: controls are found by their
# accessible names and role, buttons pressed through their actions.
#
#   drive_window.py APP COMMAND [ARGS]
#     click NAME                press the button (or tick the box) named NAME
#     showing                   print 1 if the window is on the screen, else 0
#     text NAME                 print the text of the label named NAME
#     wait-text NAME WORDS S    wait up to S seconds for NAME's text to hold WORDS
#     enabled NAME              print 1 if the button NAME can be pressed, else 0
#     rows NAME N S             wait up to S seconds for N rows in the list named
#                               NAME; print them, a line each
#     select NAME INDEX         select row INDEX of the list named NAME
#     select-named NAME ROW     select the row named ROW of the list named NAME
#     wait-showing S            wait up to S seconds for a window of APP on the
#                               screen
#     set-value NAME VALUE      set the spin button named NAME
#     value NAME                print the spin button's value, a whole number
#     type NAME TEXT            put TEXT into the text field named NAME
# Exit status: 0 done, 1 not found or not in time, 2 a bad command line.
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)


def application(name, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        time.sleep(0.2)
    sys.exit(f"no application named {name} on the accessibility bus")


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def find(app, name, roles=None):
    for node in walk(app):
        try:
            if node.get_name() == name and (roles is None or node.get_role_name() in roles):
                return node
        except gi.repository.GLib.Error:
            continue
    sys.exit(f"no control named '{name}'" + (f" ({'/'.join(roles)})" if roles else ""))


def text_of(node):
    text = node.get_text_iface()
    if text is not None:
        return text.get_text(0, text.get_character_count())
    # A label's words, where it has no text interface, are its description.
    return node.get_description() or ""


def label_text(app, name):
    node = find(app, name)
    # A named label's text is in its text interface; else its only child's.
    for candidate in walk(node):
        words = text_of(candidate)
        if words:
            return words
    return ""


def showing(app):
    frames = [node for node in walk(app) if node.get_role_name() == "frame"]
    return any(f.get_state_set().contains(Atspi.StateType.SHOWING) for f in frames)


def main():
    if len(sys.argv) < 3:
        sys.exit(2)
    command, args = sys.argv[2], sys.argv[3:]
    if command == "wait-showing":
        deadline = time.monotonic() + float(args[0])
        app = application(sys.argv[1], float(args[0]))
        while not showing(app):
            if time.monotonic() > deadline:
                sys.exit(f"no window of {sys.argv[1]} on the screen")
            time.sleep(0.2)
        return
    app = application(sys.argv[1])
    if command == "click":
        button = find(app, args[0], ["button", "push button", "toggle button", "check box", "menu item"])
        button.get_action_iface().do_action(0)
    elif command == "showing":
        print(1 if showing(app) else 0)
    elif command == "text":
        print(label_text(app, args[0]))
    elif command == "wait-text":
        deadline = time.monotonic() + float(args[2])
        while args[1] not in label_text(app, args[0]):
            if time.monotonic() > deadline:
                sys.exit(f"'{args[0]}' says '{label_text(app, args[0])}', not '{args[1]}'")
            time.sleep(0.2)
        print(label_text(app, args[0]))
    elif command == "enabled":
        button = find(app, args[0], ["button", "push button", "toggle button", "menu item"])
        print(1 if button.get_state_set().contains(Atspi.StateType.SENSITIVE) else 0)
    elif command == "rows":
        deadline = time.monotonic() + float(args[2])
        while find(app, args[0]).get_child_count() != int(args[1]):
            if time.monotonic() > deadline:
                sys.exit(f"'{args[0]}' has {find(app, args[0]).get_child_count()} rows, not {args[1]}")
            time.sleep(0.2)
        listing = find(app, args[0])
        for i in range(listing.get_child_count()):
            row = listing.get_child_at_index(i)
            words = [text_of(node) for node in walk(row) if text_of(node)]
            print(words[0] if words else "")
    elif command == "type":
        find(app, args[0], ["text", "entry"]).get_editable_text_iface().set_text_contents(args[1])
    elif command == "set-value":
        find(app, args[0], ["spin button"]).get_value_iface().set_current_value(float(args[1]))
    elif command == "value":
        print(round(find(app, args[0], ["spin button"]).get_value_iface().get_current_value()))
    elif command == "select":
        listing = find(app, args[0])
        listing.get_selection_iface().select_child(int(args[1]))
    elif command == "select-named":
        listing = find(app, args[0])
        names = [listing.get_child_at_index(i).get_name() for i in range(listing.get_child_count())]
        if args[1] not in names:
            sys.exit(f"no row named '{args[1]}' in '{args[0]}': {names}")
        listing.get_selection_iface().select_child(names.index(args[1]))
    else:
        sys.exit(2)


main()
