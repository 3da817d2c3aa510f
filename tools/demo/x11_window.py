#!/usr/bin/python3
"""What a window manager would do, for the runner's tests under Xvfb (no window manager runs).

  x11_window.py close TITLE        ask the top-level window TITLE to close (WM_DELETE_WINDOW),
                                   as a title bar's close button does
  x11_window.py watch-maps FILE    write a line per top-level window the server maps, until
                                   killed ("map 0x400005 Quarlo")
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def top_levels(d):
    return d.screen().root.query_tree().children


def title_of(window):
    try:
        name = window.get_wm_name()
        return name if isinstance(name, str) else (name or b"").decode("utf-8", "replace")
    except Exception:  # the window went away meanwhile
        return ""


def close(title):
    d = display.Display()
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    found = [w for w in top_levels(d) if title_of(w) == title]
    if not found:
        print(f"no window titled {title}", file=sys.stderr)
        return 1
    for w in found:
        msg = event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(msg, event_mask=0)
    d.flush()
    return 0


def watch_maps(path):
    d = display.Display()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    with open(path, "a", buffering=1) as out:
        out.write("watching\n")
        while True:
            e = d.next_event()
            if e.type == X.MapNotify:
                out.write(f"map {e.window.id:#x} {title_of(e.window)}\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "close":
        return close(argv[2])
    if len(argv) == 3 and argv[1] == "watch-maps":
        return watch_maps(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
