#!/usr/bin/env bash
# Installs everything a fresh machine lacks; skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE_ROOT="${VELMORA_CACHE:-$HOME/.cache/velmora-qvx}"
mkdir -p "$CACHE_ROOT"

# --- Debian packages -------------------------------------------------------
mapfile -t wanted < <(grep -vE '^\s*(#|$)' deps/apt.txt)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "deps: installing Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- Rust toolchain (cargo) ------------------------------------------------
# The zenoh crate needs a newer Rust than Debian ships, so the toolchain must come from rustup.
if ! command -v cargo >/dev/null 2>&1; then
  if [[ -x "$HOME/.cargo/bin/cargo" ]]; then
    export PATH="$HOME/.cargo/bin:$PATH"
  else
    echo "deps: no cargo found; install Rust >= 1.72 with rustup (Debian's rustc is too old)" >&2
    exit 1
  fi
fi

# --- Python virtual environment ---------------------------------------------
stamp=".venv/.requirements.sha256"
want_sha="$(sha256sum deps/requirements.txt | cut -d' ' -f1)"
if [[ ! -x .venv/bin/python ]] || [[ "$(cat "$stamp" 2>/dev/null)" != "$want_sha" ]]; then
  echo "deps: preparing .venv"
  python3 -m venv .venv
  PIP_CACHE_DIR="$CACHE_ROOT/pip" .venv/bin/pip install -q --disable-pip-version-check \
    -r deps/requirements.txt
  echo "$want_sha" > "$stamp"
fi
