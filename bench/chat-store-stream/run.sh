#!/usr/bin/env bash
# Streams a 100 000-character reply through the chat store and prints the time
# spent in store writes per update with 1 MiB and 8 MiB of storage, in jsdom and
# in headless Chromium. Pass "jsdom" or "chromium" to run only one of them.
set -euo pipefail
cd "$(dirname "$0")/../../webui"
filter=()
[ $# -gt 0 ] && filter=("$1")
exec npx vitest run --config ../bench/chat-store-stream/vitest.config.mts "${filter[@]}"
