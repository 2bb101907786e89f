#!/usr/bin/env bash
# Stops `make run` with one sentence when there is no desktop session to show the window in.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Quillbox is a desktop program and needs a desktop session (neither DISPLAY nor" \
         "WAYLAND_DISPLAY is set); run 'make screenshot' to see it working without one." >&2
    exit 1
fi
