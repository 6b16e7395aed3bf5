"""Where, under an install prefix, this interpreter looks for packages: prints that folder
relative to the prefix. Run by `cmake --install` with the prefix it installs to.

The interpreter's own package folder under the prefix when it has one: a venv's
site-packages, Debian's lib/python3/dist-packages under /usr and lib/python3.X/dist-packages
under /usr/local (never the doubled local/ that Debian's default scheme gives a prefix).
Otherwise the standard layout, lib/python3.X/site-packages, which the user puts on PYTHONPATH.
Usage: python3 install_dir.py PREFIX
"""
import os
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
searched = [os.path.realpath(p) for p in sys.path if p]  # in the interpreter's order
under = [p for p in searched if p.startswith(prefix + os.sep)
         and os.path.basename(p) in ("site-packages", "dist-packages")]
if under:
    # The first of the nearest: /usr's own folder, not /usr/local's, which lies under /usr too.
    chosen = min(under, key=lambda p: p.count(os.sep))
else:
    chosen = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(chosen, prefix))
