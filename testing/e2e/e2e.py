#!/usr/bin/env python3
"""The whole application as a user runs it: started as an unprivileged user under X, in network
and mount namespaces of its own, driven through its debug interface (one scenario by real input),
writing loop-device cards through the real pkexec and polkitd.

e2e.py --app BIN --policy FILE --artifacts DIR [SCENARIO ...]   (as root)
"""

import argparse
import os
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from world import World  # noqa: E402
import scenarios  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--policy", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    chosen = args.scenarios or list(scenarios.ALL)
    unknown = [s for s in chosen if s not in scenarios.ALL]
    if unknown:
        sys.exit(f"unknown scenario(s): {', '.join(unknown)}; known: {', '.join(scenarios.ALL)}")
    if os.geteuid() != 0:
        print("needs root: a test user, loop devices, namespaces")
        return 77
    if os.environ.get("VEXMORA_E2E_NAMESPACES") != "1":
        env = dict(os.environ, VEXMORA_E2E_NAMESPACES="1")
        return subprocess.call(["unshare", "--net", "--mount", "--propagation", "private",
                                sys.executable] + sys.argv, env=env)

    world = World(os.path.realpath(args.app), os.path.realpath(args.policy),
                  os.path.realpath(args.artifacts))
    failed = []
    try:
        world.start()
        for name in chosen:
            started = time.monotonic()
            print(f"--- {name}", flush=True)
            try:
                scenarios.ALL[name](world, scenarios.Shots(world, name))
                print(f"ok  {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as error:
                failed.append(name)
                traceback.print_exc()
                print("app output:\n" + world.app_log()[-4000:])
                # The reason again on the last line: a log read from its end shows it first.
                why = " ".join(str(error).split())[:300] or type(error).__name__
                print(f"FAIL {name} ({time.monotonic() - started:.1f} s): {why}", flush=True)
            finally:
                world.stop_app()
    finally:
        world.stop()
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
