from core import load_records
from util import total

if __name__ == "__main__":
    print(f"{len(load_records())} items, total {total()}")
