"""The example's simulated router, outliving the orchestrator that started
it as equipment would (the example's own routers end with it).

    python lasting_router.py NAME
"""

import os
import sys

import sim_router

if __name__ == "__main__":
    parent = os.getppid()
    os.getppid = lambda: parent
    sim_router.serve(sys.argv[1])
