/*
 * Supplies the JSON code of FixAdherence and of the IarResult holding them.
 */
#include "core/model/fix_adherence.h"

namespace kf {

KF_JSON_RECORD_DEFINE(FixAdherence)

KF_JSON_RECORD_DEFINE(IarResult)

}  // namespace kf
