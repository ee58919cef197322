#!/usr/bin/env bash
# Prints how many #include lines go from each area's files (lib/<area>/, app/) to another
# area's headers, marking those against the order in README.md's Layout; --list names each.
# Run it before and after a change to see how the graph moved.
exec python3 "$(dirname "$0")/layering.py" graph "$@"
