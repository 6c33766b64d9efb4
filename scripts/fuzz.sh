#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the address and undefined-
# behaviour sanitizers, then runs each for SECONDS (default 60) on a copy of
# its seed corpus. Exits non-zero when a target finds a crash, hang or
# sanitizer report; the reproducer is left in build-fuzz/. KF_FUZZ_TARGETS
# (blank-separated target names) runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/install-deps.sh fuzz
cmake -S . -B build-fuzz -G Ninja -DKF_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets="${KF_FUZZ_TARGETS:-json_fuzz json_document_fuzz trace_fuzz ingest_fuzz native_fuzz claude_code_fuzz langsmith_fuzz langfuse_fuzz
  otlp_json_fuzz otlp_protobuf_fuzz trice_policy_fuzz hook_input_fuzz bundle_fuzz verify_report_fuzz
  install_state_fuzz codex_fuzz gemini_fuzz claude_settings_fuzz codex_config_fuzz spool_receipt_fuzz http_fuzz
  web_url_fuzz ws_handshake_fuzz part_codec_fuzz}"
# The reader targets start from the ingest seeds (every format).
seeds_of() {
  case "$1" in
    native_fuzz | claude_code_fuzz | langsmith_fuzz | langfuse_fuzz) echo ingest ;;
    codex_fuzz | gemini_fuzz) echo transcript ;;
    *) echo "${1%_fuzz}" ;;
  esac
}
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$(nproc)" --target $targets

status=0
pids=()
for target in $targets; do
  work="build-fuzz/corpus-${target%_fuzz}"
  mkdir -p "$work"
  cp -n fuzz/corpus/"$(seeds_of "$target")"/* "$work"/ 2>/dev/null || true
  (cd build-fuzz && ./fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -max_len=262144 -print_final_stats=1 "corpus-${target%_fuzz}" \
      > "$target.log" 2>&1) &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
  fi
done
for target in $targets; do
  echo "== $target"
  grep -E "stat::number_of_executed_units|ERROR|crash-|timeout-|Done" "build-fuzz/$target.log" | tail -5
done
exit "$status"
