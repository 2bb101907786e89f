#!/usr/bin/env python3
"""Finds the tabs of a tab bar at the top of a window picture, as a user finds them by eye.

Reads a binary PPM (P6) of the window's client area on stdin and prints one line "x y" per tab,
left to right: the centre of each tab in window coordinates. Fails unless exactly COUNT tabs
are found.

A column belongs to a tab when, within the tab band, one of its pixels differs from the row's
background (the pixel at the right end of the row, where no tab stands); the gaps between tabs
are background from top to bottom. The band starts at the top and grows row by row as long as
COUNT separate runs of columns are seen; the pane's frame below the tabs would join them.

    locate-tabs.py COUNT < window.ppm
"""

import sys


def read_ppm(data):
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) > 255:
        raise ValueError("expected an 8-bit binary PPM (P6)")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("truncated PPM")
    return width, height, pixels


def runs(flags):
    """Maximal runs of True as (first, last) pairs."""
    found, start = [], None
    for x, flag in enumerate(flags + [False]):
        if flag and start is None:
            start = x
        elif not flag and start is not None:
            found.append((start, x - 1))
            start = None
    return found


def locate(width, height, pixels, count):
    def pixel(x, y):
        i = (y * width + x) * 3
        return pixels[i:i + 3]

    marked = [False] * width      # columns with a non-background pixel in the band so far
    first_row, best = None, None
    for y in range(min(height, 80)):
        background = pixel(width - 1, y)
        for x in range(width):
            if pixel(x, y) != background:
                marked[x] = True
        found = [r for r in runs(marked) if r[1] - r[0] >= 8]   # ignore specks
        if found and first_row is None:
            first_row = y
        if len(found) == count:
            best = (found, y)
        elif best is not None:
            break               # the tabs have joined: the band has reached the pane's frame
    if best is None:
        raise ValueError(f"no band with exactly {count} tabs at the top of the picture")
    found, last_row = best
    # The band may run on a few rows into the pane below; a point a little under the tabs' top
    # edge is inside every tab.
    y = first_row + min(8, (last_row - first_row) // 2)
    return [((a + b) // 2, y) for a, b in found]


def main():
    count = int(sys.argv[1])
    try:
        width, height, pixels = read_ppm(sys.stdin.buffer.read())
        for x, y in locate(width, height, pixels, count):
            print(x, y)
    except ValueError as error:
        print(f"locate-tabs: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
