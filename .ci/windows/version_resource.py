#!/usr/bin/env python3
"""Prints the version resource of a Windows program, as `wrestool -x --raw -t 16` extracts it onto
standard input: the fixed file and product versions, then each string of each string table, one
"name=value" a line.

    wrestool -x --raw -t 16 marvik.exe | version_resource.py
"""
import struct
import sys


def read_block(data, start):
    """One block of the resource: its key, its value's bytes, whether the value is text, and its
    children, each as read_block gives them."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, start)
    end = start + length
    key_end = start + 6
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[start + 6 : key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[position : position + value_size]
    position = (position + value_size + 3) & ~3
    children = []
    while position < end:
        child = read_block(data, position)
        children.append(child)
        position = (position + child[4] + 3) & ~3
    return key, value, value_type == 1, children, length


def main():
    data = sys.stdin.buffer.read()
    if not data:
        sys.exit("version_resource.py: no version resource on standard input")
    key, value, _, children, _ = read_block(data, 0)
    if key != "VS_VERSION_INFO" or len(value) != 52:
        sys.exit("version_resource.py: the resource is not a VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value)
    if signature != 0xFEEF04BD:
        sys.exit("version_resource.py: the fixed file information lacks its signature")
    for name, high, low in (("fixed FileVersion", file_ms, file_ls),
                            ("fixed ProductVersion", product_ms, product_ls)):
        print(f"{name}={high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}")
    for info_key, _, _, tables, _ in children:
        if info_key != "StringFileInfo":
            continue
        for table_key, _, _, strings, _ in tables:
            for name, text, _, _, _ in strings:
                print(f"{table_key} {name}={text.decode('utf-16-le').rstrip(chr(0))}")


main()
