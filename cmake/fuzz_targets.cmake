# The fuzz targets, one a row: NAME:SOURCE:LIBRARY[:FORMAT]. The target
# NAME_fuzz is built from fuzz/SOURCE_fuzz.cc, whose seeds are in
# fuzz/corpus/SOURCE, and links LIBRARY, the lowest layer it needs; FORMAT
# names the reader (KF_FUZZ_FORMAT) of a source that reads several formats.
# fuzz/CMakeLists.txt builds them with libFuzzer; the tests run each one's
# seeds through its entry point.
set(kf_fuzz_targets
  # The JSON core (the value reader; the document reader and text editor),
  # the trace codecs and the context-policy reader.
  json:json:kf_core
  json_document:json_document:kf_core
  trace:trace:kf_core
  trice_policy:trice_policy:kf_core
  # Trace detection over every format, and the OTLP readers.
  ingest:ingest:kf_ingest
  otlp_json:otlp_json:kf_ingest
  otlp_protobuf:otlp_protobuf:kf_ingest
  # One target per trace reader, and per host transcript reader.
  native:ingest:kf_ingest:Raw
  claude_code:ingest:kf_ingest:ClaudeCode
  langsmith:ingest:kf_ingest:LangSmith
  langfuse:ingest:kf_ingest:Langfuse
  codex:transcript:kf_ingest:Codex
  gemini:transcript:kf_ingest:Gemini
  # Report verification.
  verify_report:verify_report:kf_pipeline
  # The hook input reader and the event line built from it; the install
  # state reader (a file users edit); the Claude Code settings reader and
  # edits with the coach hook inputs; the Codex config.toml registration and
  # its removal.
  hook_input:hook_input:kf_hosts
  install_state:install_state:kf_hosts
  claude_settings:claude_settings:kf_hosts
  codex_config:codex_config:kf_hosts
  # The store's packed form of OTLP span parts.
  part_codec:part_codec:kf_store
  # The OTLP spool receipt reader of the start-up recovery with the assembly
  # of a receipt's span parts; raw request bytes through one HTTP session;
  # the browser-rules URL reader with the Host and Origin gates; a /ws
  # handshake's protocols and a bounded knowledge-base listing's query.
  spool_receipt:spool_receipt:kf_server
  http:http:kf_server
  web_url:web_url:kf_server
  ws_handshake:ws_handshake:kf_server
  # The evidence-bundle reader of verify.
  bundle:bundle:kf_cli)

# Splits a row of kf_fuzz_targets into the variables NAME, SOURCE, LIBRARY
# and FORMAT (empty when the row has none) of the caller.
macro(kf_fuzz_target_fields row)
  string(REPLACE ":" ";" kf_fuzz_fields "${row}")
  list(GET kf_fuzz_fields 0 NAME)
  list(GET kf_fuzz_fields 1 SOURCE)
  list(GET kf_fuzz_fields 2 LIBRARY)
  set(FORMAT "")
  list(LENGTH kf_fuzz_fields kf_fuzz_field_count)
  if(kf_fuzz_field_count GREATER 3)
    list(GET kf_fuzz_fields 3 FORMAT)
  endif()
endmacro()
