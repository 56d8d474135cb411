/*
 * Keeps one process-wide test record, made at the first call.
 */
#include "measure/record.h"

TestRecord& current_test() {
  static TestRecord record;
  return record;
}
