/*
 * Prints a present text between plain double quotes, unescaped, and an absent one as nullopt.
 */
#include "core/text/optional_text.h"

#include <ostream>

namespace kf {

void PrintTo(const OptionalText& v, std::ostream* os) {
  if (v) {
    *os << '"' << *v << '"';
  } else {
    *os << "nullopt";
  }
}

}  // namespace kf
