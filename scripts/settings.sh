# Sourced by the scripts before they change folder: ROOT, the checkout, and
# VENV, the virtual environment in use (BREMLO_VENV, exported as a full path
# so that the scripts and commands they start agree on it).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A path setting as the user meant it: a relative one is taken from the
# folder the command was started in, whatever folder the script moves to.
full_path() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s\n' "${PWD%/}/$1" ;;
    esac
}

VENV=$(full_path "${BREMLO_VENV:-$ROOT/.venv}")
export BREMLO_VENV=$VENV
