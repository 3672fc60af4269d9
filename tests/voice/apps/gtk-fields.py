#!/usr/bin/env python3
# A small GTK 3 application holding text fields for the insertion tests: an entry, a text
# view, a password entry, and a "stubborn" entry that ignores every change except a paste
# from the keyboard (as some applications ignore text set through the accessibility
# service). Same commands as qt-fields: texts in base64 (UTF-8), offsets in UTF-16 units.
#   focus NAME | set NAME TEXT | select NAME START LEN | get NAME -> text TEXT CARET
# NAME is line, area, password or stubborn. "ready" is printed once the window is shown.
import base64
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def utf16_to_index(text, offset):
    # Python indexes code points; the commands count UTF-16 units.
    units = 0
    for index, char in enumerate(text):
        if units >= offset:
            return index
        units += 2 if ord(char) > 0xFFFF else 1
    return len(text)


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


class Stubborn(Gtk.Entry):
    def __init__(self):
        super().__init__()
        self.pasting = False
        self.connect("paste-clipboard", self.on_paste)
        self.connect("insert-text", self.on_insert)
        self.connect("delete-text", self.on_delete)
        self.allow = False

    def on_paste(self, _entry):
        self.pasting = True

    def on_delete(self, _entry, _start, _end):
        if not (self.pasting or self.allow):
            self.stop_emission_by_name("delete-text")

    def on_insert(self, _entry, _text, _length, _position):
        if self.allow:
            return
        if not self.pasting:
            self.stop_emission_by_name("insert-text")
            return
        self.pasting = False


# Entries select all their text when they gain focus; the tests set selections themselves.
Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)
window = Gtk.Window(title="gtk-fields")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)
line = Gtk.Entry()
area = Gtk.TextView()
password = Gtk.Entry()
password.set_visibility(False)
stubborn = Stubborn()
fields = {"line": line, "area": area, "password": password, "stubborn": stubborn}
for name, widget in fields.items():
    widget.get_accessible().set_name(name)
    box.pack_start(widget, True, True, 0)
window.set_default_size(400, 300)
window.connect("destroy", Gtk.main_quit)


def answer(line_text):
    sys.stdout.write(line_text + "\n")
    sys.stdout.flush()


def text_of(widget):
    if isinstance(widget, Gtk.TextView):
        buffer = widget.get_buffer()
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        caret = buffer.get_iter_at_mark(buffer.get_insert()).get_offset()
    else:
        text = widget.get_text()
        caret = widget.get_position()
    return text, utf16_length(text[:caret])


def handle(words):
    command, name = words[0], words[1] if len(words) > 1 else ""
    widget = fields.get(name)
    if widget is None:
        return "error"
    if command == "focus":
        window.present()
        widget.grab_focus()
        return "ok"
    if command == "set":
        text = base64.b64decode(words[2]).decode("utf-8")
        if isinstance(widget, Gtk.TextView):
            widget.get_buffer().set_text(text)
        else:
            stubborn.allow = widget is stubborn
            widget.set_text(text)
            stubborn.allow = False
        return "ok"
    if command == "select":
        text, _ = text_of(widget)
        start = utf16_to_index(text, int(words[2]))
        end = utf16_to_index(text, int(words[2]) + int(words[3]))
        if isinstance(widget, Gtk.TextView):
            buffer = widget.get_buffer()
            buffer.select_range(buffer.get_iter_at_offset(end), buffer.get_iter_at_offset(start))
        elif end > start:
            widget.select_region(start, end)
        else:
            widget.set_position(start)
        return "ok"
    if command == "get":
        text, caret = text_of(widget)
        return "text %s %d" % (base64.b64encode(text.encode("utf-8")).decode("ascii"), caret)
    return "error"


def on_input(source, _condition):
    line_text = source.readline()
    if not line_text:
        Gtk.main_quit()
        return False
    answer(handle(line_text.split()))
    return True


GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
window.show_all()
GLib.idle_add(lambda: answer("ready") and False)
Gtk.main()
