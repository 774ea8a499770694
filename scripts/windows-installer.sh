#!/usr/bin/env bash
# Packs an install tree into the NSIS installer of cmake/installer.nsi. The file list is made
# from the tree, so an update swaps in, and the uninstaller removes, exactly what was packed.
#   windows-installer.sh BUILD_DIR STAGE OUTFILE [VERSION]
# BUILD_DIR is the Windows build folder (its installer.nsh and pictures); VERSION replaces the
# project's version (the upgrade test makes a "newer" installer so).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
stage=$(realpath "$2")
out=$(realpath -m "$3")
files=$(mktemp --suffix=.nsh)
trap 'rm -f "$files"' EXIT
{
    echo "; Made by scripts/windows-installer.sh from $stage."
    echo "!macro CS_FOR_EACH_DIR m"
    # Deepest first, as removing them needs.
    (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) |
        while IFS= read -r d; do printf '    !insertmacro ${m} "%s"\n' "${d//\//\\}"; done
    echo "!macroend"
    echo "!macro CS_FOR_EACH_FILE m"
    (cd "$stage" && find . -type f | sed 's|^\./||' | sort) |
        while IFS= read -r f; do printf '    !insertmacro ${m} "%s"\n' "${f//\//\\}"; done
    echo "!macroend"
} > "$files"
defines=(-DCS_BUILD="$build" -DCS_FILES="$files" -DCS_STAGE="$stage" -DCS_OUTFILE="$out"
    -DCS_SIZE_KB="$(du -sk "$stage" | cut -f1)")
[ -n "${4:-}" ] && defines+=(-DCS_VERSION="$4")
makensis -V2 "${defines[@]}" cmake/installer.nsi
