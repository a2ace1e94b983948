#!/usr/bin/python3
# tests/e2e/xdnd_drop.py WINDOW_ID PATH... — drops files onto a window as a file manager does, over the XDND
# protocol on a bare X server: checks that the window is XdndAware, sends XdndEnter (offering text/uri-list),
# XdndPosition over the middle of the window, waits for XdndStatus, sends XdndDrop, answers the window's
# conversion of XdndSelection with the files' file:// URIs and waits for XdndFinished. Exit status 0 when the
# window accepted and finished the drop, 1 otherwise (the reason on standard error).
import os
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display, protocol

TIMEOUT = 10.0


def fail(why):
    print("xdnd_drop: " + why, file=sys.stderr)
    sys.exit(1)


def next_event(d, until):
    while time.monotonic() < until:
        if d.pending_events():
            return d.next_event()
        time.sleep(0.01)
    return None


def main():
    if len(sys.argv) < 3:
        fail("usage: xdnd_drop.py WINDOW_ID PATH...")
    d = display.Display()
    root = d.screen().root
    target = d.create_resource_object("window", int(sys.argv[1], 0))
    atom = d.intern_atom
    aware = target.get_full_property(atom("XdndAware"), Xatom.ATOM)
    if not aware or not aware.value:
        fail("the window does not announce XdndAware")
    version = min(5, int(aware.value[0]))
    uri_list = atom("text/uri-list")
    selection = atom("XdndSelection")
    copy = atom("XdndActionCopy")
    uris = "".join("file://" + urllib.parse.quote(os.path.abspath(p)) + "\r\n" for p in sys.argv[2:])

    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
    source.set_selection_owner(selection, X.CurrentTime)

    def send(kind, data):
        event = protocol.event.ClientMessage(window=target, client_type=atom(kind), data=(32, data))
        target.send_event(event, event_mask=X.NoEventMask)
        d.flush()

    geometry = target.get_geometry()
    origin = root.translate_coords(target, 0, 0)
    x, y = origin.x + geometry.width // 2, origin.y + geometry.height // 2
    send("XdndEnter", [source.id, version << 24, uri_list, 0, 0])
    send("XdndPosition", [source.id, 0, (x << 16) | y, X.CurrentTime, copy])

    until = time.monotonic() + TIMEOUT
    dropped = finished = False
    while not finished:
        event = next_event(d, until)
        if event is None:
            fail("no " + ("XdndFinished" if dropped else "XdndStatus") + " from the window")
        if event.type == X.SelectionRequest and event.selection == selection:
            requestor = event.requestor
            ok = event.target == uri_list
            if ok:
                requestor.change_property(event.property, uri_list, 8, uris.encode())
            notify = protocol.event.SelectionNotify(time=event.time, requestor=requestor, selection=selection,
                                                    target=event.target, property=event.property if ok else X.NONE)
            requestor.send_event(notify, event_mask=X.NoEventMask)
            d.flush()
        elif event.type == X.ClientMessage and event.client_type == atom("XdndStatus") and not dropped:
            if not event.data[1][1] & 1:
                send("XdndLeave", [source.id, 0, 0, 0, 0])
                fail("the window refused the drop")
            send("XdndDrop", [source.id, 0, X.CurrentTime, 0, 0])
            dropped = True
        elif event.type == X.ClientMessage and event.client_type == atom("XdndFinished"):
            finished = True
    print("dropped " + " ".join(sys.argv[2:]))


main()
