"""Runs every journey of tests/browser/*journeys.py at each size; see harness.py.

    /usr/bin/python3 tests/browser/run.py [-k NAME] [--list] [--total-timeout SECONDS]
"""

import sys

import harness

if __name__ == "__main__":
    sys.exit(harness.main())
