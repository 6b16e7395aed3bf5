"""Command-line tools of the quenz package: ``python3 -m quenz merge FILE...``."""
import sys

from quenz import merge

USAGE = "usage: python3 -m quenz merge [--ranks LIST] [--level LEVEL] [--tag TAG] [FILE...]\n"

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    sys.stdout.write(USAGE)
    sys.exit(0 if len(sys.argv) >= 2 else 2)
if sys.argv[1] != "merge":
    sys.stderr.write(f"python3 -m quenz: unknown command {sys.argv[1]!r}\n" + USAGE)
    sys.exit(2)
sys.exit(merge.main(sys.argv[2:]))
