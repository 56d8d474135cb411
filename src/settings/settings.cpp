#include "settings/settings.h"

RunSettings settings;

void set_side(RunSettings* s, int side) {
  s->connects = side == transmit;
  s->sends = side == transmit;
}

const char* role_tag() {
  return settings.connects ? "-t" : "-r";
}
