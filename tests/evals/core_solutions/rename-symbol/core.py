def load_records():
    """The records the program works on."""
    return [3, 1, 2]
