// QelString: console printing of one line.
#include "kernel/lang/QelString.h"

#include <string>

#include "kernel/os/QelOsProcess.h"

void QelString::print() const {
  std::string line = text_;
  line.push_back('\n');
  // Nowhere to report a console that cannot be written.
  (void)osWriteStandardOutput(line.data(), line.size());
}
