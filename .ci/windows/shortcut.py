#!/usr/bin/env python3
"""Prints what a Windows shortcut (.lnk) starts, one "name=value" a line: the target, the
arguments, the working directory and the description, as the shell reads them from the file.

    shortcut.py FILE.lnk
"""
import struct
import sys

HAS_TARGET_ID_LIST = 0x1
HAS_LINK_INFO = 0x2
IS_UNICODE = 0x80
# The strings that may follow the link information, in their order in the file, each with the
# flag that says it is there.
STRINGS = ((0x4, "description"), (0x8, "relative path"), (0x10, "working directory"),
           (0x20, "arguments"), (0x40, "icon"))


def text_at(data, start, wide):
    """The NUL-ended string at start: UTF-16 where wide, else in the code page (ASCII here)."""
    if wide:
        end = start
        while data[end : end + 2] != b"\0\0":
            end += 2
        return data[start:end].decode("utf-16-le")
    return data[start : data.index(b"\0", start)].decode("latin-1")


def main():
    with open(sys.argv[1], "rb") as file:
        data = file.read()
    header_size, = struct.unpack_from("<I", data, 0)
    if header_size != 0x4C or data[4:20] != bytes.fromhex("0114020000000000c000000000000046"):
        sys.exit(f"shortcut.py: {sys.argv[1]} is not a shortcut")
    flags, = struct.unpack_from("<I", data, 0x14)
    position = header_size
    if flags & HAS_TARGET_ID_LIST:
        id_list_size, = struct.unpack_from("<H", data, position)
        position += 2 + id_list_size
    target = ""
    if flags & HAS_LINK_INFO:
        info_size, info_header_size, _, _, base_offset, _, suffix_offset = struct.unpack_from(
            "<7I", data, position)
        if info_header_size >= 0x24:
            base_offset, _ = struct.unpack_from("<II", data, position + 0x1C)
            target = text_at(data, position + base_offset, True)
        else:
            target = text_at(data, position + base_offset, False)
            target += text_at(data, position + suffix_offset, False)
        position += info_size
    print(f"target={target}")
    for flag, name in STRINGS:
        if flags & flag:
            count, = struct.unpack_from("<H", data, position)
            position += 2
            size = count * 2 if flags & IS_UNICODE else count
            raw = data[position : position + size]
            position += size
            # Wine counts the string's closing NUL too; the shell reads up to it.
            value = raw.decode("utf-16-le" if flags & IS_UNICODE else "latin-1").split("\0")[0]
            if name != "relative path" and name != "icon":
                print(f"{name}={value}")


main()
