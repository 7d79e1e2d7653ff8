#!/usr/bin/env bash
# The main job. Until the robot server exists this runs the most complete part of the
# system that runs on its own.
set -euo pipefail
build_dir="$1"
"$build_dir/tools/velmora-versions"
