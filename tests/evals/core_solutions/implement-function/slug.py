import re


def slugify(text):
    """Lower case, runs of anything but a-z and 0-9 as one hyphen, none at the ends."""
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")
