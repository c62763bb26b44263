"""Split a list into pages."""


def paginate(items, page, per_page):
    """Return the items on a 1-based page, per_page items to a page."""
    if page < 1 or per_page < 1:
        raise ValueError("page and per_page must be at least 1")
    start = (page - 1) * per_page
    end = start + per_page
    return items[start:end]


def page_count(total, per_page):
    """How many pages `total` items fill; the last one may be short."""
    return (total + per_page - 1) // per_page
