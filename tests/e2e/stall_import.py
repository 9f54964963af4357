"""Runs a console command with the first import of one module held up, as
an import is when Ctrl-C lands in it: once the import machinery looks for
the module, the file MARKER is made and the import waits (until a signal
cuts the wait short).

    python stall_import.py MODULE MARKER SCRIPT [arguments...]
"""

import runpy
import sys
import time


class Stall:
    def __init__(self, name, marker):
        self.name = name
        self.marker = marker

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            sys.meta_path.remove(self)
            open(self.marker, "w").close()
            time.sleep(120)
        return None


if __name__ == "__main__":
    name, marker = sys.argv[1:3]
    sys.meta_path.insert(0, Stall(name, marker))
    sys.argv = sys.argv[3:]
    runpy.run_path(sys.argv[0], run_name="__main__")
