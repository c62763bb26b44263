"""Text reports about rectangles."""

from geometry import area, is_square, largest, scale, total_area


def describe(rect):
    w, h = rect
    kind = "square" if is_square(rect) else "rectangle"
    return f"{kind} {w}x{h} (area {area(rect)})"


def table(rects):
    lines = ["width | height | area"]
    for w, h in rects:
        lines.append(f"{w} | {h} | {area((w, h))}")
    return "\n".join(lines)


def summary(rects):
    if not rects:
        return "no shapes"
    return f"{len(rects)} shapes, total area {total_area(rects)}, largest {describe(largest(rects))}"


def compare(a, b):
    if area(a) == area(b):
        return "same area"
    return "first is larger" if area(a) > area(b) else "second is larger"


def report_scaled(rects, factor):
    return [describe(scale(r, factor)) for r in rects]
