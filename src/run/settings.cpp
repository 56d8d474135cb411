/*
 * Holds the process's one settings object and names its side.
 */
#include "run/settings.h"

RunSettings settings;

const char* role_tag() {
  return settings.role == transmit ? "-t" : "-r";
}
