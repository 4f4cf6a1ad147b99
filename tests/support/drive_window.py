#!/usr/bin/python3
# Drives the recorder's window through the accessibility tree (AT-SPI), as a
# screen reader or a person with one would: controls are found by their
# accessible names and role, buttons pressed through their actions. On X11
# (DISPLAY set, xdotool there) it also clicks with the pointer where the
# tree says a control is, as a person looking at the screen would.
#
#   drive_window.py APP COMMAND [ARGS]
#     click NAME                press the button (or tick the box) named NAME
#     press NAME                click the button (or switch) named NAME with the pointer;
#                               fails unless it is showing, can be pressed, and
#                               lies on the screen, uncovered by another window
#     place NAME                print where the control named NAME is on the
#                               screen: x y width height (its middle: see press)
#     drag X0 Y0 X1 Y1          drag the pointer with its first button held
#                               from one place on the screen to the other
#     wait-window TITLE S       wait up to S seconds for a window of APP
#                               titled TITLE on the screen
#     window-place              print where the application's main window is
#                               on the screen: x y width height
#     focused NAME              print 1 if the control named NAME has the
#                               keyboard's focus, else 0
#     showing                   print 1 if the window is on the screen, else 0
#     text NAME                 print the text of the label named NAME
#     all-text                  print every text and name in the application's windows, a line each
#     wait-text NAME WORDS S    wait up to S seconds for NAME's text to hold WORDS
#     enabled NAME              print 1 if the button NAME can be pressed, else 0
#     rows NAME N S             wait up to S seconds for N rows in the list named
#                               NAME; print them, a line each
#     selected NAME             print the selected row of the list named NAME
#     select NAME INDEX         select row INDEX of the list named NAME
#     select-named NAME ROW     select the row named ROW of the list named NAME
#     wait-showing S            wait up to S seconds for a window of APP on the
#                               screen
#     set-value NAME VALUE      set the spin button named NAME
#     value NAME                print the spin button's value, a whole number
#     type NAME TEXT            put TEXT into the text field named NAME
# Exit status: 0 done, 1 not found or not in time, 2 a bad command line.
import subprocess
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
    # A window going (hidden for a recording) takes its part of the tree
    # with it while it is read: what is gone is skipped.
    try:
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except gi.repository.GLib.Error:
        return
    for child in children:
        if child is not None:
            yield from walk(child)


# A settings page's button in its switcher is a "page tab".
BUTTONS = ["button", "push button", "toggle button", "check box", "menu item", "page tab"]


def find(app, name, roles=None):
    # The one showing first: a control out of sight (Resume while Pause is
    # there) keeps its name.
    found = []
    for node in walk(app):
        try:
            if node.get_name() == name and (roles is None or node.get_role_name() in roles):
                found.append(node)
        except gi.repository.GLib.Error:
            continue
    for node in found:
        if in_sight(node):
            return node
    if found:
        return found[0]
    sys.exit(f"no control named '{name}'" + (f" ({'/'.join(roles)})" if roles else ""))


def in_sight(node):
    # The toolkit marks only its windows as showing: a control is in sight
    # when it and all round it are visible, in a window on the screen, with
    # room of its own there (one out of sight has none).
    frame = frame_of(node)
    if frame is None or not frame.get_state_set().contains(Atspi.StateType.SHOWING):
        return False
    outer = frame.get_extents(Atspi.CoordType.WINDOW)
    at = node
    while at is not None and at != frame:
        if not at.get_state_set().contains(Atspi.StateType.VISIBLE):
            return False
        at = at.get_parent()
    place = node.get_extents(Atspi.CoordType.WINDOW)
    return (place.width > 0 and place.height > 0 and place.x >= 0 and place.y >= 0 and
            place.x + place.width <= outer.width and place.y + place.height <= outer.height)


def xdotool(*args, seconds=20):
    try:
        done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        sys.exit(f"xdotool {' '.join(args)} did not end within {seconds} s")
    if done.returncode != 0:
        sys.exit(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def shell_values(text):
    return dict(line.split("=", 1) for line in text.split() if "=" in line)


def move_pointer(x, y):
    # Moved even where it already is: the toolkit learns then which control
    # is under it (Resume, shown where Pause was).
    xdotool("mousemove", "--sync", str(x), str(y))


def frame_of(node):
    while node is not None and node.get_role_name() != "frame":
        node = node.get_parent()
    return node


def x_window(app, frame):
    # The toolkit's windows of the application's process by the frame's
    # title: the one mapped.
    found = xdotool("search", "--all", "--onlyvisible", "--pid", str(app.get_process_id()),
                    "--name", "^" + frame.get_name() + "$").split()
    if not found:
        sys.exit(f"no window '{frame.get_name()}' on the X server")
    return found[-1]


def window_place(app, frame):
    # xwininfo's place, not xdotool's, which counts a window manager's frame twice.
    window = x_window(app, frame)
    done = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True)
    facts = dict(line.strip().split(":", 1) for line in done.stdout.splitlines() if ":" in line)
    keys = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
    if done.returncode != 0 or not all(key in facts for key in keys):
        sys.exit(f"xwininfo -id {window}: {done.stderr.strip()}")
    return window, [int(facts[key]) for key in keys]


def screen_place(app, node):
    # The toolkit gives places within its window's frame, which sits in the
    # middle of its X window (the client-side border round it).
    frame = frame_of(node)
    window, (x, y, width, height) = window_place(app, frame)
    outer = frame.get_extents(Atspi.CoordType.WINDOW)
    inner = node.get_extents(Atspi.CoordType.WINDOW)
    return window, [x + (width - outer.width) // 2 + inner.x, y + (height - outer.height) // 2 + inner.y,
                    inner.width, inner.height]


def holds(frame, window):
    # Whether `frame` is the window manager's frame round `window`.
    done = subprocess.run(["xwininfo", "-children", "-id", frame], capture_output=True, text=True)
    children = [int(word, 16) for word in done.stdout.split() if word.startswith("0x")]
    return int(window) in children[1:]


def press(app, name):
    button = find(app, name, BUTTONS + ["switch"])
    if not in_sight(button):
        sys.exit(f"'{name}' is not showing")
    if not button.get_state_set().contains(Atspi.StateType.SENSITIVE):
        sys.exit(f"'{name}' cannot be pressed now")
    window, (x, y, width, height) = screen_place(app, button)
    screen_width, screen_height = map(int, xdotool("getdisplaygeometry").split())
    middle_x, middle_y = x + width // 2, y + height // 2
    if width <= 0 or height <= 0 or not (0 <= middle_x < screen_width and 0 <= middle_y < screen_height):
        sys.exit(f"'{name}' at {x},{y} {width}x{height} is not on the {screen_width}x{screen_height} screen")
    move_pointer(middle_x, middle_y)
    under = shell_values(xdotool("getmouselocation", "--shell")).get("WINDOW")
    if under != window and not holds(under, window):
        sys.exit(f"'{name}' at {middle_x},{middle_y} is covered by window {under}")
    xdotool("click", "1")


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
    try:
        frames = [node for node in walk(app) if node.get_role_name() == "frame"]
        return any(f.get_state_set().contains(Atspi.StateType.SHOWING) for f in frames)
    except gi.repository.GLib.Error:
        return False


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
        find(app, args[0], BUTTONS).get_action_iface().do_action(0)
    elif command == "press":
        press(app, args[0])
    elif command == "drag":
        x0, y0, x1, y1 = args[:4]
        move_pointer(x0, y0)
        xdotool("mousedown", "1")
        # Through the middle, as a hand moves, so that the drag is seen.
        move_pointer((int(x0) + int(x1)) // 2, (int(y0) + int(y1)) // 2)
        move_pointer(x1, y1)
        xdotool("mouseup", "1")
    elif command == "wait-window":
        deadline = time.monotonic() + float(args[1])
        while not any(node.get_role_name() == "frame" and node.get_name() == args[0] and
                      node.get_state_set().contains(Atspi.StateType.SHOWING) for node in walk(app)):
            if time.monotonic() > deadline:
                sys.exit(f"no window '{args[0]}' on the screen")
            time.sleep(0.2)
    elif command == "place":
        print(*screen_place(app, find(app, args[0]))[1])
    elif command == "window-place":
        frame = next(node for node in walk(app) if node.get_role_name() == "frame" and
                     node.get_state_set().contains(Atspi.StateType.SHOWING))
        print(*window_place(app, frame)[1])
    elif command == "focused":
        print(1 if find(app, args[0]).get_state_set().contains(Atspi.StateType.FOCUSED) else 0)
    elif command == "showing":
        print(1 if showing(app) else 0)
    elif command == "text":
        print(label_text(app, args[0]))
    elif command == "all-text":
        for node in walk(app):
            for words in (text_of(node), node.get_name() or ""):
                if words:
                    print(words)
    elif command == "wait-text":
        deadline = time.monotonic() + float(args[2])
        while args[1] not in label_text(app, args[0]):
            if time.monotonic() > deadline:
                sys.exit(f"'{args[0]}' says '{label_text(app, args[0])}', not '{args[1]}'")
            time.sleep(0.2)
        print(label_text(app, args[0]))
    elif command == "enabled":
        button = find(app, args[0], BUTTONS + ["switch"])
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
    elif command == "wait-level":
        # A meter's value (0 to 1) above or below a mark, within seconds.
        deadline = time.monotonic() + float(args[3])
        meter = find(app, args[0])
        while True:
            level = meter.get_value_iface().get_current_value()
            if (level > float(args[2])) if args[1] == "above" else (level < float(args[2])):
                break
            if time.monotonic() > deadline:
                sys.exit(f"'{args[0]}' stays at {level:.2f}, not {args[1]} {args[2]}")
            time.sleep(0.1)
        print(f"{level:.2f}")
    elif command == "value":
        print(round(find(app, args[0], ["spin button"]).get_value_iface().get_current_value()))
    elif command == "selected":
        row = find(app, args[0]).get_selection_iface().get_selected_child(0)
        words = [text_of(node) for node in walk(row) if text_of(node)] if row is not None else []
        print(words[0] if words else "")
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
