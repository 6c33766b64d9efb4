// `agent verify-receipt`: the offline check of a run receipt. The receipt
// must read and validate, its signature (when signed) must verify, a pinned
// key (--verify-key, else KESTRELFIN_VERIFY_KEY) must be its signer (an
// unsigned receipt fails under a pin), and the siblings beside it
// ("trace.json", "report.json", "manifest.json") must match the digests and
// identifiers it records. One verdict results, printed by the command as a
// text line or a JSON object ("kestrelfin-receipt-verification/v1"); the exit
// code is 0 (valid or unsigned), 1 (tampered) or 2 (malformed). Reads only.
// Thread-safety: one call per process (reads the environment).
#pragma once

#include <optional>
#include <string>

#include "core/json/json_value.h"

namespace kf::hosts {

// The one verdict: its JSON object, its text line and the exit code.
struct ReceiptVerdict {
  JsonValue object = JsonValue::object();
  std::string line;
  int exit_code = 0;
};

ReceiptVerdict verify_run_receipt(const std::string& receipt_path,
                                  const std::optional<std::string>& verify_key);

}  // namespace kf::hosts
