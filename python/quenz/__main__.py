"""Command-line tools of the quenz package: ``python3 -m quenz merge|stacks|view FILE...``."""
import sys

from quenz import merge, stacks, view

USAGE = ("usage: python3 -m quenz merge [--ranks LIST] [--level LEVEL] [--tag TAG] [FILE...]\n"
         "       python3 -m quenz stacks [--thread main|all] [--depth N] [FILE...]\n"
         "       python3 -m quenz view FILE... -o PAGE.html\n")
COMMANDS = {"merge": merge.main, "stacks": stacks.main, "view": view.main}

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    sys.stdout.write(USAGE)
    sys.exit(0 if len(sys.argv) >= 2 else 2)
if sys.argv[1] not in COMMANDS:
    sys.stderr.write(f"python3 -m quenz: unknown command {sys.argv[1]!r}\n" + USAGE)
    sys.exit(2)
sys.exit(COMMANDS[sys.argv[1]](sys.argv[2:]))
