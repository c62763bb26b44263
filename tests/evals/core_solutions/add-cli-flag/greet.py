import sys


def main(argv):
    upper = False
    reverse = False
    names = []
    for arg in argv:
        if arg == "--upper":
            upper = True
        elif arg == "--reverse":
            reverse = True
        else:
            names.append(arg)
    if reverse:
        names.reverse()
    for name in names:
        line = "Hello, " + name
        print(line.upper() if upper else line)


if __name__ == "__main__":
    main(sys.argv[1:])
