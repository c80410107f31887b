#!/usr/bin/env bash
# `make run`: runs ntp-query against SERVER, or against a private chronyd.
set -euo pipefail
echo "ntp-query is not built yet" >&2
exit 1
