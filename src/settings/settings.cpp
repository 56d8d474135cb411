#include "settings/settings.h"

RunSettings settings;

const char* role_tag() {
  return settings.role == transmit ? "-t" : "-r";
}
