// The process's figures.
#include "common/QelFigures.h"

QelFigures& qelFigures() {
  static auto* figures = new QelFigures;  // leaked: read while the process exits
  return *figures;
}
