#!/bin/bash
# Usage: bash backup.sh SRC DEST
# Copies every regular file in the folder SRC into DEST.
SRC=$1
DEST=$2
mkdir -p "$DEST"
for path in "$SRC"/*; do
  if [ -f "$path" ]; then
    cp "$path" "$DEST/"
  fi
done
